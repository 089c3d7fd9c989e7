// The I/O log's file on POSIX systems: an append-only file held with an exclusive advisory lock
// (other writers are excluded, readers are not).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/IOLog.h"
#include "core/Exceptions.h"
#include "core/Platform.h"

void TIOLog::Open(const std::string& Path) {
  Close();
  const int fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    throw Exception("Cannot open file \"" + Path + "\". " + OSErrorText(e));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    throw Exception("Cannot open file \"" + Path + "\". " + OSErrorText(e));
  }
  fd_ = fd;
}

void TIOLog::Close() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the lock too
  fd_ = -1;
}

void TIOLog::Append(const std::string& Text) {
  size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = ::write(fd_, Text.data() + done, Text.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
}
