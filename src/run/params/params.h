// The request parameter record and the per-run values it carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The parameters of one API request. Field names are the query parameter
// names on the wire, so they must not be renamed.
struct PUBLIC {
  std::string AccessKeyId;
  std::string Action;
  std::string DomainNames;
  std::string Format = "json";
  std::string Functions;
  std::string FunctionNames;
  std::string SignatureMethod = "HMAC-SHA1";
  int64_t SignatureNonce = 0;
  std::string SignatureVersion = "1.0";
  std::string Timestamp;
  std::string Version = "2018-01-15";
};

// Returns a fresh record for one run: the template with the given key ID and
// domain names, the current UTC timestamp and a new non-negative nonce.
PUBLIC Initialization(const std::string& accessKeyId, const std::string& domainNames);

// Returns the current time in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string getUtcTime();

// Formats a point in time as getUtcTime does; seconds are truncated.
std::string formatUtcTime(std::chrono::system_clock::time_point t);
