// The Windows system's errors as the C library's errno, in one table: every
// Windows call site of the file handling gives its failure's reason by it.
#pragma once

namespace leanobj {

// The errno for the system error `error` (a GetLastError value); 0 where
// none fits, so that a failure gives no reason rather than a wrong one.
int ErrnoOfSystemError(unsigned long error);

// errno set to the reason for the calling thread's last system error
// (GetLastError); false, for a failure to return.
bool FailsWithSystemError();

}  // namespace leanobj
