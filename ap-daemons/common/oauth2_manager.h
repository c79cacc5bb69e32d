// OAuth 2.0 access tokens for a daemon's requests to cloud services.
//
// The manager trades an authorization code (from a cloud command) for a
// refresh token and a first access token, keeps the refresh token in memory
// and in a file, and obtains a new access token from it whenever a caller
// asks and none is held. It does not track lifetimes: an access token is
// used until a service answers 401, which callers report with CheckResponse.
//
// The refresh token is dropped (file included) only when the token endpoint
// says the grant itself is invalid (400 or 401 with a JSON "error"): an
// outage, a server error, a captive portal's page or a time-out keeps it,
// and the next request for a token at least 30 s later tries again.

#ifndef AP_DAEMONS_COMMON_OAUTH2_MANAGER_H_
#define AP_DAEMONS_COMMON_OAUTH2_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/file_util.h"
#include "platform/base/time.h"
#include "platform/base/weak_ptr.h"
#include "platform/stavro/http/http_transport.h"

namespace quorvane {
namespace ap {

// The identity provider's token endpoint, unless the settings file below
// names another.
extern const char kOAuth2TokenUrl[];
// A key-value file installed with the system; its key OAUTH2_TOKEN_URL, when
// present, replaces kOAuth2TokenUrl for every daemon.
extern const char kOAuth2SettingsPath[];
extern const char kOAuth2TokenUrlKey[];

// The token endpoint every manager of this device uses: the settings file's
// (at |settings_path|, the fixed path under the filesystem root by default)
// or kOAuth2TokenUrl.
std::string ReadOAuth2TokenUrl();
std::string ReadOAuth2TokenUrl(const base::FilePath& settings_path);

class OAuth2Manager {
 public:
  using RefreshTokenCallback = std::function<void(bool success)>;
  // Puts a new refresh token on disk; false when it could not, with the
  // files as they were.
  using TokenStore = std::function<bool(const std::string& refresh_token)>;

  // Reads a stored refresh token from |refresh_token_file| and, when there
  // is one, starts turning it into an access token at once.
  OAuth2Manager(const std::string& client_id, const std::string& client_secret,
                const std::string& scope,
                const base::FilePath& refresh_token_file,
                std::shared_ptr<stavro::http::Transport> transport,
                const std::string& token_url = kOAuth2TokenUrl,
                base::Clock* clock = base::DefaultClock());
  OAuth2Manager(const OAuth2Manager&) = delete;
  OAuth2Manager& operator=(const OAuth2Manager&) = delete;
  virtual ~OAuth2Manager();

  virtual bool HasRefreshToken() const;
  // Exchanges |code| for both tokens. |callback| runs exactly once: true
  // when both were obtained and the refresh token is stored in its file,
  // false otherwise (at once while another exchange is outstanding). Only
  // success replaces the tokens held: until then, and after a failure, the
  // previous ones stay in use.
  virtual void FetchRefreshToken(const std::string& code,
                                 RefreshTokenCallback callback);
  // The same, with |store| putting the refresh token on disk in place of
  // the write of its file, for a caller whose own files must go in place
  // together with it.
  void FetchRefreshToken(const std::string& code, RefreshTokenCallback callback,
                         TokenStore store);
  // The access token, or "" when none is held; then, with a refresh token, a
  // refresh is started (at most one per 30 s) and a later call returns the
  // new token.
  virtual std::string GetAccessToken();
  // Every reply of a service called with one of our tokens: false for a 401,
  // after which the access token is dropped and a refresh started.
  virtual bool CheckResponse(const stavro::http::Response& response);

 private:
  void RefreshAccessToken();
  void OnAccessTokenFetched(std::unique_ptr<stavro::http::Response> response);
  void OnAccessTokenError(const stavro::Error* error);
  void RequestRefreshToken(const std::string& code);
  void OnRefreshTokenFetched(std::unique_ptr<stavro::http::Response> response);
  void OnRefreshTokenError(const stavro::Error* error);
  void RunCallback(bool result);
  // Drops the refresh token from memory and from its file.
  void ForgetRefreshToken();

  const std::string client_id_;
  const std::string client_secret_;
  const std::string scope_;
  std::string refresh_token_;
  std::string access_token_;
  RefreshTokenCallback refresh_token_callback_;
  // How the outstanding exchange stores its token, when not in its file.
  TokenStore token_store_;
  // Counts the refresh tokens taken from code exchanges: a refresh's reply
  // is for the grant it was sent with.
  uint64_t grant_ = 0;
  std::optional<base::TimeTicks> last_refresh_time_;
  const base::FilePath refresh_token_file_;
  std::shared_ptr<stavro::http::Transport> transport_;
  const std::string token_url_;
  base::Clock* clock_;
  base::WeakPtrFactory<OAuth2Manager> weak_ptr_factory_{this};
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_OAUTH2_MANAGER_H_
