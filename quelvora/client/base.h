// The client base of the platform SDK: credentials, the endpoint, and the
// factory of gRPC channels and stubs.
//
// The endpoint `base` is "host:port" or "http://host[:port]" (plain text) or
// "https://host[:port]" (TLS with the system's root certificates; port 443 by
// default). Every channel raises the largest message it sends and receives
// well above the 128 MiB output limit of a runner, and reconnects quickly
// after a platform restart (reconnect back-off 0.5 s, at most 5 s).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelvora/api/resources.pb.h"
#include "quelvora/client/stub.h"

namespace grpc {
class Channel;
}

namespace quelvora::client {

// Largest message a channel of ours sends or receives.
inline constexpr int kMaxMessageBytes = 512 * 1024 * 1024;

// Where a `base` endpoint text points.
struct Endpoint {
  std::string target;  // "host:port" for gRPC
  bool tls = false;
};
// Throws quelvora::ValueError for an empty or malformed endpoint.
Endpoint parse_endpoint(const std::string& base);

// A channel to `base` with this SDK's channel settings.
std::shared_ptr<grpc::Channel> make_channel(const std::string& base);

class AuthHelper {
 public:
  AuthHelper() = default;
  AuthHelper(std::string base, std::optional<std::string> pat, std::optional<std::string> token);

  // A new channel to the endpoint and a stub over it. Channels connect lazily,
  // so this does not wait for the platform.
  std::pair<std::shared_ptr<Stub>, std::shared_ptr<grpc::Channel>> get_stub_and_channel() const;

  // Call metadata carrying the credentials: element 0 is one (key, value)
  // pair, key in lower case.
  std::vector<std::pair<std::string, std::string>> metadata;

  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

class BaseClient {
 public:
  // Throws quelvora::ValueError when the endpoint is malformed or
  // neither `pat` nor `token` is given.
  BaseClient(std::string user_id, std::string app_id, std::string base,
             std::optional<std::string> pat, std::optional<std::string> token);
  virtual ~BaseClient() = default;

  AuthHelper auth_helper;
  api::UserAppId user_app_id;
  std::string base;

 protected:
  // For derived classes that initialise the client part later, with
  // init_client().
  BaseClient() = default;
  void init_client(std::string user_id, std::string app_id, std::string base,
                   std::optional<std::string> pat, std::optional<std::string> token);
};

}  // namespace quelvora::client
