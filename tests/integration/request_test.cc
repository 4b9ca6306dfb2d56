// The signed request, the service's answers and the settings, end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

// Delete mode deletes the list after a 200; a server to do that on keeps
// these tests about the request.
int redisPort() {
  // A function-local static: started on the first call, shared by every test in this file and kept
  // until the program ends.
  static Redis redis;
  return redis.port;
}

TEST(Request, DeleteModeSendsOneSignedRequestAndPrintsTheAnswer) {
  Stub stub;
  RunResult r = runBlocksync({"del"}, baseEnv(stub, redisPort()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q["method"], "GET");
  EXPECT_EQ(q["path"], "/");
  EXPECT_EQ(q["signature"], "valid");
  const auto& p = q["params"];
  // Every expected parameter is checked below except the signature, which the Stub checks.
  EXPECT_EQ(p.size(), 11u) << "all eleven parameters, empty ones included";
  EXPECT_EQ(p["AccessKeyId"], "TESTKEYID0000001");
  EXPECT_EQ(p["Action"], "BatchDeleteDcdnDomainConfigs");
  EXPECT_EQ(p["DomainNames"], "www.example.test");
  EXPECT_EQ(p["Format"], "json");
  EXPECT_EQ(p["FunctionNames"], "ip_black_list_set");
  EXPECT_EQ(p["Functions"], "");
  EXPECT_EQ(p["SignatureMethod"], "HMAC-SHA1");
  EXPECT_EQ(p["SignatureVersion"], "1.0");
  EXPECT_EQ(p["Version"], "2018-01-15");
  // A decimal nonce without leading zeros, at most 19 digits.
  EXPECT_TRUE(
      std::regex_match(p["SignatureNonce"].get<std::string>(), std::regex("0|[1-9][0-9]{0,18}")));
  // UTC time to the second, ending in Z.
  EXPECT_TRUE(std::regex_match(p["Timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
}

// The stand-in checks signatures with the tool's own code. Here a request
// as it went out is signed again by tools that are not this code: sed for
// the second escaping, openssl for HMAC-SHA1, base64 for its text.
TEST(Request, ASignatureAnIndependentSignerAgreesWith) {
  TempDir temp;
  Redis redis;
  // A space, &, =, % and non-ASCII text exercise each level of escaping in the signed query.
  redis.push({"192.0.2.1", "a b&c=d%e", "<é>"});
  // The Stub saves the raw request head to a file, so the query can be signed again exactly as
  // sent.
  Stub stub({}, {"--save-request", temp.path + "/request"});
  RunResult r = runBlocksync({}, baseEnv(stub, redis.port));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = readFile(temp.path + "/request");
  const std::string line = head.substr(0, head.find("\r\n"));
  ASSERT_TRUE(line.starts_with("GET /?") && line.ends_with(" HTTP/1.1")) << line.substr(0, 80);
  // Drops "GET /?" (6 bytes) in front and " HTTP/1.1" (9 bytes) at the end, leaving the query
  // string.
  const std::string target = line.substr(6, line.size() - 6 - 9);
  // Signature comes last, so rfind finds its own separator; 11 is the length of "&Signature=".
  const size_t at = target.rfind("&Signature=");
  ASSERT_NE(at, std::string::npos);
  writeFile(temp.path + "/query", target.substr(0, at));
  // The string signed is "GET&%2F&" and the query escaped a second time, % first so the % signs
  // the other rules add are not doubled; the key is the secret plus "&"; the base64 result is then
  // escaped for the URL. printf needs %% for a literal %.
  writeFile(temp.path + "/sign.sh",
            "cd \"$(dirname \"$0\")\"\n"
            "printf 'GET&%%2F&%s' \"$(sed -e 's/%/%25/g' -e 's/=/%3D/g' -e 's/&/%26/g' "
            "-e 's/+/%2B/g' query)\" | openssl dgst -sha1 -hmac \"$KEY&\" -binary | base64 "
            "| sed -e 's/+/%2B/g' -e 's|/|%2F|g' -e 's/=/%3D/g' > signature\n");
  ASSERT_EQ(std::system(("KEY='" + kSecret + "' sh " + temp.path + "/sign.sh").c_str()), 0);
  // base64 ends its output with a line end, so one is added to the received signature.
  EXPECT_EQ(target.substr(at + 11) + "\n", readFile(temp.path + "/signature"));
}

TEST(Request, TwoRunsUseDifferentNonces) {
  Stub stub;
  Env env = baseEnv(stub, redisPort());
  runBlocksync({"del"}, env);
  runBlocksync({"del"}, env);
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["params"]["SignatureNonce"], requests[1]["params"]["SignatureNonce"]);
}

TEST(Request, FollowsTenRedirectsButNotEleven) {
  // Ten redirects then "ok" is 11 requests; eleven redirects take the original request and 10
  // followed ones, so 11 more, 22 in all.
  Stub stub({"redirect*10", "ok", "redirect*11"});
  Env env = baseEnv(stub, redisPort());
  RunResult ten = runBlocksync({"del"}, env);
  EXPECT_EQ(ten.status, 0) << ten.err;
  EXPECT_EQ(stub.requests().size(), 11u);

  RunResult eleven = runBlocksync({"del"}, env);
  EXPECT_EQ(eleven.status, 1);
  EXPECT_EQ(eleven.out, "");
  // The eleventh redirect is refused, not followed, and nothing is printed on standard output.
  expectFetchLine(eleven.err, "fetch: more than 10 redirects");
  EXPECT_EQ(stub.requests().size(), 22u);
}

TEST(Request, NoAnswerIsAFetchFailure) {
  Stub stub({"close"});
  RunResult closed = runBlocksync({"del"}, baseEnv(stub, redisPort()));
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.out, "");
  // Any fetch message fits a closed connection.
  expectFetchLine(closed.err, "fetch: [^\n]+");

  Env env = baseEnv(stub, redisPort());
  // A port with nothing listening; "onnect" matches a message spelled with either Connect or
  // connect.
  env["BLOCKSYNC_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(freePort());
  RunResult refused = runBlocksync({"del"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  expectFetchLine(refused.err, "fetch: [^\n]*onnect[^\n]*");
}

TEST(Settings, ErrorsEndWithStatusFiveBeforeAnythingIsSent) {
  Stub stub;
  const Env good = baseEnv(stub, redisPort());
  TempDir temp;
  const std::string& dir = temp.path;
  writeFile(dir + "/bad.conf", "# comment\n\nBLOCKSYNC_DOMAIN_NAMES=x\n" + kSecret + "\n");
  writeFile(dir + "/unknown.conf", "BLOCKSYNC_SECRET=" + kSecret + "\n");
  // Files that would block, never end or fill the memory are refused unread.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  writeFile(dir + "/sparse", "");
  // A sparse file 2 GiB long (2LL << 30) passes the 1024 KiB bound without using disk space.
  ASSERT_EQ(truncate((dir + "/sparse").c_str(), 2LL << 30), 0);
  struct Case {
    std::string name, value;  // value "-" drops the setting
    std::string expected;     // the whole stderr line
  };
  // Each error must appear in both modes, alone on standard error, with nothing on standard
  // output.
  const Case cases[] = {
      {"BLOCKSYNC_ACCESS_KEY_ID", "-", "settings: BLOCKSYNC_ACCESS_KEY_ID is not set"},
      {"BLOCKSYNC_ACCESS_KEY_SECRET", "-", "settings: BLOCKSYNC_ACCESS_KEY_SECRET is not set"},
      {"BLOCKSYNC_ACCESS_KEY_SECRET", "", "settings: BLOCKSYNC_ACCESS_KEY_SECRET is empty"},
      {"BLOCKSYNC_DOMAIN_NAMES", "-", "settings: BLOCKSYNC_DOMAIN_NAMES is not set"},
      {"BLOCKSYNC_ENDPOINT", "-", "settings: BLOCKSYNC_ENDPOINT is not set"},
      {"BLOCKSYNC_ENDPOINT", "ftp://127.0.0.1",
       "settings: BLOCKSYNC_ENDPOINT has a scheme other than http or https"},
      {"BLOCKSYNC_ENDPOINT", "127.0.0.1/path",
       "settings: BLOCKSYNC_ENDPOINT must be a host with an optional port, without a path or "
       "query"},
      {"BLOCKSYNC_REDIS_HOST", "127.0.0.1:70000",
       "settings: BLOCKSYNC_REDIS_HOST has a port that is not a number from 1 to 65535"},
      {"BLOCKSYNC_REDIS_DB", "0",
       "settings: unknown setting BLOCKSYNC_REDIS_DB in the environment"},
      {"BLOCKSYNC_CONFIG", dir + "/missing.conf",
       "settings: cannot read settings file " + dir + "/missing.conf: No such file or directory"},
      {"BLOCKSYNC_CONFIG", dir + "/bad.conf",
       "settings: " + dir + "/bad.conf:4: expected NAME=VALUE"},
      {"BLOCKSYNC_CONFIG", dir + "/unknown.conf",
       "settings: " + dir + "/unknown.conf:1: unknown setting BLOCKSYNC_SECRET"},
      {"BLOCKSYNC_CONFIG", dir + "/fifo",
       "settings: cannot read settings file " + dir + "/fifo: not a regular file"},
      {"BLOCKSYNC_CONFIG", "/dev/zero",
       "settings: cannot read settings file /dev/zero: not a regular file"},
      {"BLOCKSYNC_CONFIG", dir,
       "settings: cannot read settings file " + dir + ": not a regular file"},
      {"BLOCKSYNC_CONFIG", dir + "/sparse",
       "settings: cannot read settings file " + dir + "/sparse: larger than 1024 KiB"},
      {"BLOCKSYNC_CA_FILE", dir + "/fifo",
       "settings: BLOCKSYNC_CA_FILE cannot be read: not a regular file"},
      {"BLOCKSYNC_CA_FILE", dir + "/missing.pem",
       "settings: BLOCKSYNC_CA_FILE cannot be read: No such file or directory"},
      {"BLOCKSYNC_CA_FILE", dir + "/bad.conf",
       "settings: BLOCKSYNC_CA_FILE holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.value);
    // Each case starts again from the good settings, so changes never pile up.
    Env env = good;
    if (c.value == "-")
      env.erase(c.name);
    else
      env[c.name] = c.value;
    for (const char* mode : {"del", "set"}) {
      RunResult r = runBlocksync({mode}, env);
      EXPECT_EQ(r.status, 5);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.expected + "\n");
    }
  }
  // No case sent a request.
  EXPECT_TRUE(stub.requests().empty());
}

// A settings or key file that others may read or change is said, with its
// fix, once; the run goes on.
TEST(Settings, LooseFilesAreNamedWithTheirFix) {
  TempDir temp;
  const std::string& dir = temp.path;
  TestPki pki;
  const std::string secretLine = "BLOCKSYNC_ACCESS_KEY_SECRET=" + kSecret + "\n";
  struct Case {
    std::string name, text;
    mode_t mode;
    uid_t owner;
    // A file readable by others only matters when it holds a secret; one writable by others or
    // owned by another user always does.
    std::string warning;  // "" for none; "{F}" stands for the file
  };
  // Mode 0640 with group root gives no warning: only the other users' bits count.
  const Case cases[] = {
      {"0600", secretLine, 0600, 0, ""},
      {"0644 without a secret", "BLOCKSYNC_DOMAIN_NAMES=d.test\n", 0644, 0, ""},
      {"0640, root's group", secretLine, 0640, 0, ""},
      {"0644", secretLine, 0644, 0,
       "{F} holds a secret and may be read by other users (mode 0644): chmod 600 {F}"},
      {"0666", "BLOCKSYNC_DOMAIN_NAMES=d.test\n", 0666, 0,
       "{F} may be changed by other users (mode 0666): chmod 600 {F}"},
      {"another user's", secretLine, 0600, 65534,
       "{F} belongs to user 65534, who may change it: chown root {F} && chmod 600 {F}"},
  };
  Stub stub;  // the dry run connects to it, and sends nothing
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && geteuid() != 0) continue;  // only root gives files away
    const std::string file = dir + "/settings.conf";
    writeFile(file, c.text);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    // The file's own secret is what matters, whatever the environment holds.
    RunResult r = runBlocksync({"-c", file, "--dry-run", "del"}, baseEnv(stub, 1));
    EXPECT_EQ(r.status, 0);
    std::string warning = c.warning.empty() ? "" : "warning: " + c.warning + "\n";
    // Each {F} is replaced by the path, and the search resumes past the path inserted so nothing
    // is scanned twice.
    for (size_t at = 0; (at = warning.find("{F}", at)) != std::string::npos; at += file.size())
      warning.replace(at, 3, file);
    EXPECT_EQ(r.err, warning);
  }
  // A Redis client key, the same way.
  const std::string key = dir + "/client.key";
  // A copy, so its mode can be loosened without touching the key pki owns.
  writeFile(key, readFile(pki.key("client")));
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  Env env = baseEnv(stub, 1);
  env["BLOCKSYNC_REDIS_HOST"] = "rediss://127.0.0.1:1";
  env["BLOCKSYNC_REDIS_CERT_FILE"] = pki.cert("client");
  env["BLOCKSYNC_REDIS_KEY_FILE"] = key;
  RunResult r = runBlocksync({"-c", "/dev/null", "--dry-run", "del"}, env);
  EXPECT_EQ(r.status, 0);
  // A loose client key gets the same warning as a loose settings file.
  EXPECT_EQ(r.err, "warning: " + key +
                       " holds a secret and may be read by other users (mode "
                       "0644): chmod 600 " +
                       key + "\n");
}

TEST(Settings, FileSuppliesWhatTheEnvironmentLacks) {
  Stub stub;
  Env env = baseEnv(stub, redisPort());
  TempDir temp;
  const std::string& dir = temp.path;
  // Quotes around values, single or double, are dropped: the request is signed and names the
  // unquoted domain.
  writeFile(dir + "/blocksync.conf",
            "# blocksync settings\n"
            "BLOCKSYNC_ACCESS_KEY_SECRET='" +
                kSecret +
                "'\n"
                "BLOCKSYNC_DOMAIN_NAMES=\"from-file.example.test\"\n");
  env.erase("BLOCKSYNC_ACCESS_KEY_SECRET");
  env.erase("BLOCKSYNC_DOMAIN_NAMES");
  env["BLOCKSYNC_CONFIG"] = dir + "/blocksync.conf";
  RunResult r = runBlocksync({"del"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // The environment wins over the file when both give a setting.
  env["BLOCKSYNC_DOMAIN_NAMES"] = "from-env.example.test";
  r = runBlocksync({"del"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["signature"], "valid");
  EXPECT_EQ(requests[0]["params"]["DomainNames"], "from-file.example.test");
  EXPECT_EQ(requests[1]["params"]["DomainNames"], "from-env.example.test");
}

// The access key secret and the Redis password from files: one line each,
// its line end dropped, a relative name among the credentials or beside the
// settings file; never shown, never beside the setting itself.
TEST(Settings, SecretsComeFromFiles) {
  Redis redis(kRedisPassword);
  redis.push({"192.0.2.1"});
  Stub stub;
  TempDir temp;
  const std::string& dir = temp.path;
  const std::string credentials = dir + "/credentials";
  mkdir(credentials.c_str(), 0700);
  auto secretFile = [](const std::string& path, const std::string& text, mode_t mode) {
    writeFile(path, text);
    chmod(path.c_str(), mode);
  };
  secretFile(dir + "/access.secret", kSecret + "\n", 0600);
  // The Redis password file ends in CRLF; both bytes are dropped.
  secretFile(credentials + "/redis.password", kRedisPassword + "\r\n", 0600);
  writeFile(dir + "/blocksync.conf",
            "BLOCKSYNC_ACCESS_KEY_SECRET_FILE=access.secret\n"
            "BLOCKSYNC_REDIS_PASSWORD_FILE=redis.password\n");
  chmod((dir + "/blocksync.conf").c_str(), 0600);
  Env env = baseEnv(stub, redis.port);
  env.erase("BLOCKSYNC_ACCESS_KEY_SECRET");
  env["BLOCKSYNC_CONFIG"] = dir + "/blocksync.conf";
  // Without a credentials directory, the Redis password's file is not
  // beside the settings file.
  RunResult beside = runBlocksync({}, env);
  EXPECT_EQ(beside.status, 5);
  EXPECT_EQ(beside.err,
            "settings: BLOCKSYNC_REDIS_PASSWORD_FILE cannot be read: No such file or "
            "directory\n");
  // With CREDENTIALS_DIRECTORY set, both relative names resolve there; the access secret written
  // there has no line end.
  env["CREDENTIALS_DIRECTORY"] = credentials;
  secretFile(credentials + "/access.secret", kSecret, 0600);
  RunResult published = runBlocksync({}, env);
  EXPECT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.err, "");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The valid signature shows the secret was read without its line end.
  EXPECT_EQ(requests[0]["signature"], "valid") << "signed with the file's secret, line end dropped";

  struct Case {
    std::string name, contents;
    mode_t mode;
    std::string setting, err;  // err: the whole of standard error
  };
  const Case cases[] = {
      {"empty", "\n", 0600, "", "settings: BLOCKSYNC_ACCESS_KEY_SECRET_FILE names an empty file\n"},
      {"two lines", kSecret + "\nmore\n", 0600, "",
       "settings: BLOCKSYNC_ACCESS_KEY_SECRET_FILE names a file of more than one line\n"},
      {"beside the setting", kSecret, 0600, "BLOCKSYNC_ACCESS_KEY_SECRET",
       "settings: BLOCKSYNC_ACCESS_KEY_SECRET_FILE is set beside BLOCKSYNC_ACCESS_KEY_SECRET: keep "
       "one\n"},
  };
  // The credentials directory goes, the Redis password comes straight from the environment, and
  // the settings file names the secret file by its full path.
  env.erase("CREDENTIALS_DIRECTORY");
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  writeFile(dir + "/blocksync.conf",
            "BLOCKSYNC_ACCESS_KEY_SECRET_FILE=" + dir + "/access.secret\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secretFile(dir + "/access.secret", c.contents, c.mode);
    Env run = env;
    // Setting the secret directly beside its file is the conflict the third case expects.
    if (!c.setting.empty()) run[c.setting] = kSecret;
    RunResult r = runBlocksync({"del"}, run);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, c.err);
  }
  // A file others may read is said, as the settings file is; the run goes on.
  secretFile(dir + "/access.secret", kSecret, 0644);
  // Mode 0644 warns once, and the run goes on with status 0.
  RunResult loose = runBlocksync({"del"}, env);
  EXPECT_EQ(loose.status, 0);
  EXPECT_EQ(loose.err, "warning: " + dir +
                           "/access.secret holds a secret and may be read by other "
                           "users (mode 0644): chmod 600 " +
                           dir + "/access.secret\n");
  // Two requests: the first publish and this delete; the failing cases sent none.
  EXPECT_EQ(stub.requests().size(), 2u);
}

}  // namespace
