#pragma once
// This test program replaces close(): every call still closes, and a call on a descriptor that
// is not open (EBADF) is counted. Such a call is a double close, which in a program with threads
// can close a file another thread has just opened under the same number.
namespace sorvi::testing {

// close() calls that found no open descriptor, in this process so far.
int closes_of_closed_descriptors();

}  // namespace sorvi::testing
