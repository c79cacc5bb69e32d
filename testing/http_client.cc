#include "testing/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <thread>

#include "platform/base/time.h"
#include "testing/run_loop.h"

namespace aptest {

namespace {

size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  auto* headers = static_cast<std::vector<std::string>*>(out);
  // A new status line starts the headers of another answer (100 Continue).
  if (line.rfind("HTTP/", 0) == 0) headers->clear();
  if (line.find(':') != std::string::npos) headers->push_back(line);
  return size * count;
}

}  // namespace

std::string HttpResult::Header(const std::string& name) const {
  for (const std::string& line : headers) {
    const size_t colon = line.find(':');
    if (colon != name.size() ||
        strncasecmp(line.c_str(), name.c_str(), colon) != 0) {
      continue;
    }
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return std::string();
}

HttpResult HttpFetch(const HttpRequest& request) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_seconds);
  const std::string source = "host!" + request.source_address;
  if (!request.source_address.empty()) {
    curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  if (request.http10) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  }
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) {
    headers = curl_slist_append(headers, header.c_str());
  }
  // curl adds "Expect: 100-continue" to larger bodies; keep requests plain.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* content_type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type) result.content_type = content_type;
  } else {
    result.error = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult HttpFetchWhileLoopRuns(const HttpRequest& request) {
  HttpResult result;
  std::atomic<bool> done{false};
  std::thread thread([&]() {
    result = HttpFetch(request);
    done = true;
  });
  RunLoopUntil([&]() { return done.load(); }, base::TimeDelta::Seconds(60));
  thread.join();
  return result;
}

}  // namespace aptest
