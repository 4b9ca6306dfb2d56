// The canonical query, its signature and the signed request URL.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/params/params.h"

// Returns the query escaping of s: A-Z a-z 0-9 - . _ ~ unchanged, space as
// "+", every other byte as "%XX" with upper-case hex digits.
std::string escape(std::string_view s);

// A query parameter's name and value, unescaped.
using QueryParam = std::pair<std::string_view, std::string_view>;

// Returns name=value pairs, escaped, sorted by name in byte order, joined by "&".
std::string canonicalQuery(std::vector<QueryParam> params);

// Returns the canonical query of p: all eleven parameters, sorted by name.
std::string StructureUrl(const PUBLIC& p);

// Returns the text that is signed for a GET of "/" with this query.
std::string stringToSign(std::string_view query);

// Returns the Base64 HMAC-SHA1 of message under key. Throws
// std::runtime_error where OpenSSL cannot compute it, std::bad_alloc where
// memory ran out.
std::string ShaHmac1(std::string_view message, std::string_view key);

// Returns the request signature of query under the access key secret;
// throws as ShaHmac1 does.
std::string createSign(std::string_view query, std::string_view secret);

// Returns base + "/?" + query + "&Signature=" + the escaped signature, where
// base is the scheme and authority, e.g. "http://host:port".
std::string signedUrl(std::string_view base, std::string_view query, std::string_view signature);
