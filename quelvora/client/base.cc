/*
 * Turns endpoint text into a gRPC target and TLS flag, builds channels with the SDK's size and
 * reconnect settings, and turns a personal access token or session token into call metadata.
 * AuthHelper checks the endpoint as it is built and makes a new channel and stub on each
 * get_stub_and_channel call. BaseClient holds that helper with the user and app ids and the
 * endpoint, set in init_client, which derived classes may call later.
 */
#include "quelvora/client/base.h"

#include <grpcpp/grpcpp.h>

#include "quelvora/utils/errors.h"

namespace quelvora::client {

using quelvora::ValueError;

Endpoint parse_endpoint(const std::string& base) {
  std::string rest = base;
  Endpoint ep;
  int default_port = 0;
  if (rest.rfind("https://", 0) == 0) {
    ep.tls = true;
    default_port = 443;
    rest = rest.substr(8);
  } else if (rest.rfind("http://", 0) == 0) {
    default_port = 80;
    rest = rest.substr(7);
  } else if (rest.find("://") != std::string::npos) {
    throw ValueError("Unsupported scheme in platform endpoint '" + base + "'");
  }
  // Anything after the host and port, such as a path, is dropped.
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  if (rest.empty()) throw ValueError("Platform endpoint '" + base + "' names no host");
  bool has_port = false;
  // A bracketed IPv6 address has colons of its own, so only "]:" marks a port.
  if (rest.front() == '[') {
    has_port = rest.find("]:") != std::string::npos;
  } else {
    has_port = rest.find(':') != std::string::npos;
  }
  if (!has_port) {
    if (default_port == 0) throw ValueError("Platform endpoint '" + base + "' names no port");
    rest += ":" + std::to_string(default_port);
  }
  ep.target = rest;
  return ep;
}

std::shared_ptr<grpc::Channel> make_channel(const std::string& base) {
  Endpoint ep = parse_endpoint(base);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  std::shared_ptr<grpc::ChannelCredentials> creds =
      ep.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
             : grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(ep.target, creds, args);
}

AuthHelper::AuthHelper(std::string base, std::optional<std::string> pat,
                       std::optional<std::string> token)
    : base_(std::move(base)) {
  parse_endpoint(base_);  // fail early on a malformed endpoint
  // An empty string counts as absent, and a pat wins when both are given.
  if (pat && !pat->empty()) {
    metadata.emplace_back("authorization", "Key " + *pat);
  } else if (token && !token->empty()) {
    metadata.emplace_back("x-quelvora-session-token", *token);
  } else {
    throw ValueError(
        "Platform credentials are missing: pass a personal access token (pat) or a session "
        "token (token)");
  }
}

std::pair<std::shared_ptr<Stub>, std::shared_ptr<grpc::Channel>> AuthHelper::get_stub_and_channel()
    const {
  // Each call opens a separate channel.
  auto channel = make_channel(base_);
  return {make_grpc_stub(channel, metadata), channel};
}

BaseClient::BaseClient(std::string user_id, std::string app_id, std::string base,
                       std::optional<std::string> pat, std::optional<std::string> token) {
  init_client(std::move(user_id), std::move(app_id), std::move(base), std::move(pat),
              std::move(token));
}

void BaseClient::init_client(std::string user_id, std::string app_id, std::string base_url,
                             std::optional<std::string> pat, std::optional<std::string> token) {
  // Built first, so that a throw leaves user_app_id and base unchanged.
  auth_helper = AuthHelper(base_url, std::move(pat), std::move(token));
  user_app_id.set_user_id(std::move(user_id));
  user_app_id.set_app_id(std::move(app_id));
  base = std::move(base_url);
}

}  // namespace quelvora::client
