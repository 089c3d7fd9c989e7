// The I/O log's file on Windows: an append-only file that no other writer may open while the log
// holds it (readers may).
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h defines these as macros; the engine has names of its own.
#undef INFINITE
#undef PostMessage

#include <string>

#include "comm/IOLog.h"
#include "core/Exceptions.h"
#include "core/Platform.h"

void TIOLog::Open(const std::string& Path) {
  Close();
  const int n = MultiByteToWideChar(CP_UTF8, 0, Path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, Path.c_str(), -1, wide.data(), n);
  // Shared for reading only: a second writer is refused with a sharing violation.
  const HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int e = static_cast<int>(GetLastError());
    throw Exception("Cannot open file \"" + Path + "\". " + OSErrorText(e));
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw Exception("Cannot open file \"" + Path + "\". " + OSErrorText(ERROR_TOO_MANY_OPEN_FILES));
  }
  fd_ = fd;
}

void TIOLog::Close() {
  if (fd_ < 0) return;
  _close(fd_);  // closes the handle too
  fd_ = -1;
}

void TIOLog::Append(const std::string& Text) {
  size_t done = 0;
  while (done < Text.size()) {
    const int n = _write(fd_, Text.data() + done, static_cast<unsigned>(Text.size() - done));
    if (n > 0) done += static_cast<size_t>(n);
    else break;
  }
}
