#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace dravolin::sim {

// The request log: one line per event, time-stamped in seconds since start, flushed at once so
// that a reader can follow it live. Without a file every call is a no-op.
class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog() { Close(); }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // "-" logs to stderr. Returns false when the file cannot be opened.
  bool Open(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path == "-") {
      file_ = stderr;
      own_ = false;
      return true;
    }
    file_ = std::fopen(path.c_str(), "w");
    own_ = file_ != nullptr;
    return file_ != nullptr;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    if (own_ && file_) std::fclose(file_);
    file_ = nullptr;
    own_ = false;
  }

  void Line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(file_, "%9.3f %s\n", t, text.c_str());
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool own_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace dravolin::sim
