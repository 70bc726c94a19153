#include "quelvora_protocol/media_container.h"

#include <cerrno>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "quelvora_protocol/utils/errors.h"

namespace quelvora_protocol {
namespace {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) {
    return "demuxing error " + std::to_string(code);
  }
  return buf;
}

}  // namespace

struct MediaContainer::Impl {
  int fd = -1;
  std::uint64_t delivered = 0;  // bytes handed to the library by read_cb
  bool input_ended = false;     // read_cb met the end of the input (or an error)
  AVIOContext* avio = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;

  static int read_cb(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<Impl*>(opaque);
    for (;;) {
      const ssize_t n = ::read(self->fd, buf, static_cast<std::size_t>(size));
      if (n > 0) {
        self->delivered += static_cast<std::uint64_t>(n);
        return static_cast<int>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      self->input_ended = true;
      return n == 0 ? AVERROR_EOF : AVERROR(errno);
    }
  }

  ~Impl() {
    if (packet != nullptr) av_packet_free(&packet);
    // avformat_close_input does not free a caller-supplied I/O context.
    if (format != nullptr) avformat_close_input(&format);
    if (avio != nullptr) {
      av_freep(&avio->buffer);
      avio_context_free(&avio);
    }
  }
};

MediaContainer::MediaContainer(int fd, std::size_t buffer_size) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.fd = fd;
  auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
  if (buffer == nullptr) throw RuntimeError(av_error_text(AVERROR(ENOMEM)));
  im.avio = avio_alloc_context(buffer, static_cast<int>(buffer_size), 0, &im, &Impl::read_cb,
                               nullptr, nullptr);
  if (im.avio == nullptr) {
    av_free(buffer);
    throw RuntimeError(av_error_text(AVERROR(ENOMEM)));
  }
  im.format = avformat_alloc_context();
  if (im.format == nullptr) throw RuntimeError(av_error_text(AVERROR(ENOMEM)));
  im.format->pb = im.avio;
  im.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* nut = av_find_input_format("nut");
  // On failure the library frees the format context and nulls the pointer.
  const int rc = avformat_open_input(&im.format, "", nut, nullptr);
  if (rc < 0) throw RuntimeError(av_error_text(rc));
  im.packet = av_packet_alloc();
  if (im.packet == nullptr) throw RuntimeError(av_error_text(AVERROR(ENOMEM)));
}

MediaContainer::~MediaContainer() = default;

std::optional<MediaPacket> MediaContainer::read_packet() {
  Impl& im = *impl_;
  const bool ended_before = im.input_ended;
  const int rc = av_read_frame(im.format, im.packet);
  if (rc == AVERROR_EOF) return std::nullopt;
  if (rc < 0) throw RuntimeError(av_error_text(rc));
  struct Unref {
    AVPacket* p;
    ~Unref() { av_packet_unref(p); }
  } unref{im.packet};
  const AVPacket& p = *im.packet;
  MediaPacket out;
  if (p.size > 0) out.data.assign(reinterpret_cast<const char*>(p.data), static_cast<std::size_t>(p.size));
  if (p.pts != AV_NOPTS_VALUE) out.pts = p.pts;
  if (p.stream_index >= 0 && static_cast<unsigned>(p.stream_index) < im.format->nb_streams) {
    const AVRational tb = im.format->streams[p.stream_index]->time_base;
    out.time_base_num = tb.num;
    out.time_base_den = tb.den;
  }
  // The demuxer reads a packet's payload only as far as it needs, so a packet
  // whose reading met the end of the input came up short (the library hands
  // back what it got, without marking it).
  const bool cut_short = !ended_before && im.input_ended;
  out.damaged = (p.flags & AV_PKT_FLAG_CORRUPT) != 0 || cut_short;
  return out;
}

utils::Generator<MediaPacket> MediaContainer::packets() {
  while (std::optional<MediaPacket> p = read_packet()) co_yield std::move(*p);
}

std::uint64_t MediaContainer::bytes_read() const { return impl_->delivered; }

bool demux_library_available() noexcept { return avformat_version() > 0; }

}  // namespace quelvora_protocol
