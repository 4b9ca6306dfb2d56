// How a run ends, in its exit status.
#pragma once

enum ExitStatus {
  kAccepted = 0,     // the service answered 200
  kFetchFailed = 1,  // no answer from the service
  kRejected = 2,     // the service answered with another status
  kRedisFailed = 3,  // the list could not be read
  kListEmpty = 4,    // the list holds no entries
  kBadSettings = 5,  // a setting or the command line is wrong
};
