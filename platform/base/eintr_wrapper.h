// Retries a system call interrupted by a signal.
//   ssize_t n = HANDLE_EINTR(read(fd, buf, size));
// IGNORE_EINTR is for close(), which must not be retried on Linux.

#ifndef PLATFORM_BASE_EINTR_WRAPPER_H_
#define PLATFORM_BASE_EINTR_WRAPPER_H_

#include <errno.h>

#define HANDLE_EINTR(x)                                     \
  ({                                                        \
    decltype(x) eintr_wrapper_result;                       \
    do {                                                    \
      eintr_wrapper_result = (x);                           \
    } while (eintr_wrapper_result == -1 && errno == EINTR); \
    eintr_wrapper_result;                                   \
  })

#define IGNORE_EINTR(x)                               \
  ({                                                  \
    decltype(x) eintr_wrapper_result = (x);           \
    if (eintr_wrapper_result == -1 && errno == EINTR) \
      eintr_wrapper_result = 0;                       \
    eintr_wrapper_result;                             \
  })

#endif  // PLATFORM_BASE_EINTR_WRAPPER_H_
