#include "ap-daemons/common/oauth2_manager.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/http/http_request.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

const char kOAuth2TokenUrl[] = "https://accounts.quorvane.net/o/oauth2/token";
const char kOAuth2SettingsPath[] = "/etc/ap/oauth2.conf";
const char kOAuth2TokenUrlKey[] = "OAUTH2_TOKEN_URL";

namespace {

// At most one refresh request is started in any such period.
constexpr base::TimeDelta kMinRefreshInterval = base::TimeDelta::Seconds(30);

// What a reply of the token endpoint said.
struct TokenReply {
  // The body as a JSON object when the status is below 400.
  std::optional<nlohmann::json> dictionary;
  // The status was 400 or 401 and the body a JSON object naming the error:
  // the endpoint refused the grant itself, not just this request.
  bool grant_refused = false;
};

TokenReply ParseResponse(const stavro::http::Response& response) {
  TokenReply reply;
  int status = 0;
  std::optional<nlohmann::json> json =
      stavro::http::ParseJsonResponse(&response, &status, nullptr);
  if (json && status >= 400) {
    auto error = json->find("error");
    bool has_error = error != json->end() && error->is_string();
    // The server's word, quoted: it is outside text.
    LOG_LIMITED(ERROR) << "Error parsing oauth2 response: "
                       << (has_error ? base::Quoted(error->get<std::string>())
                                     : std::string("unexpected_response"))
                       << " - " << status;
    reply.grant_refused = has_error && (status == 400 || status == 401);
    return reply;
  }
  reply.dictionary = std::move(json);
  return reply;
}

// The string member |key|; false when it is absent or not a string.
bool GetString(const nlohmann::json& dictionary, const char* key,
               std::string* value) {
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_string()) return false;
  *value = it->get<std::string>();
  return true;
}

}  // namespace

std::string ReadOAuth2TokenUrl() {
  return ReadOAuth2TokenUrl(base::RootedPath(kOAuth2SettingsPath));
}

std::string ReadOAuth2TokenUrl(const base::FilePath& settings_path) {
  stavro::KeyValueStore settings;
  std::string url;
  if (settings.Load(settings_path.string()) &&
      settings.GetString(kOAuth2TokenUrlKey, &url) && !url.empty()) {
    return url;
  }
  return kOAuth2TokenUrl;
}

OAuth2Manager::OAuth2Manager(const std::string& client_id,
                             const std::string& client_secret,
                             const std::string& scope,
                             const base::FilePath& refresh_token_file,
                             std::shared_ptr<stavro::http::Transport> transport,
                             const std::string& token_url, base::Clock* clock)
    : client_id_(client_id),
      client_secret_(client_secret),
      scope_(scope),
      refresh_token_file_(refresh_token_file),
      transport_(std::move(transport)),
      token_url_(token_url),
      clock_(clock) {
  if (!base::ReadFileToString(refresh_token_file_, &refresh_token_)) {
    refresh_token_.clear();
  }
  GetAccessToken();
}

OAuth2Manager::~OAuth2Manager() = default;

bool OAuth2Manager::HasRefreshToken() const { return !refresh_token_.empty(); }

std::string OAuth2Manager::GetAccessToken() {
  if (!access_token_.empty()) return access_token_;
  if (!refresh_token_.empty()) RefreshAccessToken();
  return "";
}

void OAuth2Manager::RefreshAccessToken() {
  base::TimeTicks now = clock_->NowTicks();
  if (last_refresh_time_ && now - *last_refresh_time_ < kMinRefreshInterval) {
    return;
  }
  last_refresh_time_ = now;
  LOG(INFO) << "Refreshing access token.";
  base::WeakPtr<OAuth2Manager> weak = weak_ptr_factory_.GetWeakPtr();
  stavro::http::PostFormData(
      token_url_,
      {{"refresh_token", refresh_token_},
       {"client_id", client_id_},
       {"client_secret", client_secret_},
       {"grant_type", "refresh_token"}},
      {}, transport_,
      [weak, grant = grant_](stavro::http::RequestID,
                             std::unique_ptr<stavro::http::Response> response) {
        if (weak && weak->grant_ == grant) {
          weak->OnAccessTokenFetched(std::move(response));
        }
      },
      [weak, grant = grant_](stavro::http::RequestID,
                             const stavro::Error* error) {
        if (weak && weak->grant_ == grant) weak->OnAccessTokenError(error);
      });
}

void OAuth2Manager::OnAccessTokenFetched(
    std::unique_ptr<stavro::http::Response> response) {
  LOG(INFO) << "Successfully fetched access token: "
            << response->GetStatusCode();
  TokenReply reply = ParseResponse(*response);
  std::string token;
  if (reply.dictionary &&
      GetString(*reply.dictionary, "access_token", &token) && !token.empty()) {
    access_token_ = token;
    return;
  }
  access_token_.clear();
  if (reply.grant_refused) {
    ForgetRefreshToken();
    return;
  }
  // A server error, a page that is not the endpoint's (a captive portal)
  // or a reply without a token says nothing about the refresh token: keep
  // it and try again later.
  LOG(WARNING) << "No access token in the token endpoint's reply ("
               << response->GetStatusCode() << "); keeping the refresh token";
}

void OAuth2Manager::OnAccessTokenError(const stavro::Error* error) {
  LOG_LIMITED(WARNING) << "Error fetching access token: "
                       << (error ? error->GetMessage() : std::string());
  access_token_.clear();
}

void OAuth2Manager::ForgetRefreshToken() {
  access_token_.clear();
  refresh_token_.clear();
  if (!base::DeleteFile(refresh_token_file_)) {
    LOG(ERROR) << "Unable to delete saved refresh token";
  }
}

void OAuth2Manager::FetchRefreshToken(const std::string& code,
                                      RefreshTokenCallback callback) {
  FetchRefreshToken(code, std::move(callback), nullptr);
}

void OAuth2Manager::FetchRefreshToken(const std::string& code,
                                      RefreshTokenCallback callback,
                                      TokenStore store) {
  if (refresh_token_callback_) {
    LOG(WARNING) << "Request already outstanding: rejecting new request";
    callback(false);
    return;
  }
  refresh_token_callback_ = std::move(callback);
  token_store_ = std::move(store);
  RequestRefreshToken(code);
}

void OAuth2Manager::RequestRefreshToken(const std::string& code) {
  LOG(INFO) << "Fetching refresh token";
  // The credential in force stays until the new one is stored: a failed
  // exchange leaves it, and the callers' requests keep using it meanwhile.
  base::WeakPtr<OAuth2Manager> weak = weak_ptr_factory_.GetWeakPtr();
  stavro::http::PostFormData(
      token_url_,
      {{"code", code},
       {"client_id", client_id_},
       {"client_secret", client_secret_},
       {"redirect_uri", "oob"},
       {"scope", scope_},
       {"grant_type", "authorization_code"}},
      {}, transport_,
      [weak](stavro::http::RequestID,
             std::unique_ptr<stavro::http::Response> response) {
        if (weak) weak->OnRefreshTokenFetched(std::move(response));
      },
      [weak](stavro::http::RequestID, const stavro::Error* error) {
        if (weak) weak->OnRefreshTokenError(error);
      });
}

void OAuth2Manager::OnRefreshTokenFetched(
    std::unique_ptr<stavro::http::Response> response) {
  LOG(INFO) << "Successfully fetched refresh token: "
            << response->GetStatusCode();
  TokenReply reply = ParseResponse(*response);
  std::string access_token;
  std::string refresh_token;
  if (!reply.dictionary ||
      !GetString(*reply.dictionary, "access_token", &access_token) ||
      !GetString(*reply.dictionary, "refresh_token", &refresh_token) ||
      access_token.empty() || refresh_token.empty()) {
    LOG(ERROR) << "Unable to fetch refresh token";
    RunCallback(false);
    return;
  }
  // The token is on disk, whole, before anybody hears of success: a failed
  // write is a failed exchange, and the previous file stays as it was.
  const bool stored =
      token_store_
          ? token_store_(refresh_token)
          : base::WriteFileAtomically(refresh_token_file_, refresh_token, 0600);
  if (!stored) {
    LOG(ERROR) << "Unable to save refresh token";
    RunCallback(false);
    return;
  }
  refresh_token_ = std::move(refresh_token);
  access_token_ = std::move(access_token);
  // A refresh of the previous grant still on its way says nothing of this
  // one.
  ++grant_;
  RunCallback(true);
}

void OAuth2Manager::OnRefreshTokenError(const stavro::Error* error) {
  LOG_LIMITED(WARNING) << "Error fetching refresh token: "
                       << (error ? error->GetMessage() : std::string());
  RunCallback(false);
}

void OAuth2Manager::RunCallback(bool result) {
  if (!refresh_token_callback_) return;
  // Still outstanding while it runs: a new exchange asked from inside the
  // callback is refused.
  refresh_token_callback_(result);
  refresh_token_callback_ = nullptr;
  token_store_ = nullptr;
}

bool OAuth2Manager::CheckResponse(const stavro::http::Response& response) {
  if (response.GetStatusCode() != stavro::http::status_code::kUnauthorized) {
    return true;
  }
  LOG(INFO) << "Access token invalidated";
  access_token_.clear();
  // Without a refresh token there is nothing to refresh with.
  if (!refresh_token_.empty()) RefreshAccessToken();
  return false;
}

}  // namespace ap
}  // namespace quorvane
