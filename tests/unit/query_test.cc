// Known answers for the escaping, the canonical query and the signature. The
// expected strings were produced outside this code base: the queries with
// Python's urllib.parse.quote_plus(safe="-._~"), the signatures with
// `printf %s "$MSG" | openssl dgst -sha1 -hmac "$KEY" -binary | base64`.
#include "run/query.h"

#include <gtest/gtest.h>

namespace {

// Sets the fields a set request carries. Format, the signature fields and Version keep the
// defaults that the record type supplies.
PUBLIC sampleRecord() {
  PUBLIC p;
  p.AccessKeyId = "testid";
  p.Action = "BatchSetDcdnDomainConfigs";
  p.DomainNames = "www.example.test";
  p.Functions = R"([{"functionArgs":[{"argName":"ip_list","argValue":"1.2.3.4,5.6.7.8"}],)"
                R"("functionName":"ip_black_list_set"}])";
  p.SignatureNonce = 1234567890123456789;
  p.Timestamp = "2019-03-05T08:09:10Z";
  return p;
}

// sampleRecord as StructureUrl must write it: eleven name=value pairs ordered by name, each value
// escaped once, and the empty FunctionNames kept as "FunctionNames=".
const char kSampleQuery[] =
    "AccessKeyId=testid&Action=BatchSetDcdnDomainConfigs&DomainNames=www.example.test"
    "&Format=json&FunctionNames=&Functions=%5B%7B%22functionArgs%22%3A%5B%7B%22argName"
    "%22%3A%22ip_list%22%2C%22argValue%22%3A%221.2.3.4%2C5.6.7.8%22%7D%5D%2C%22function"
    "Name%22%3A%22ip_black_list_set%22%7D%5D&SignatureMethod=HMAC-SHA1&SignatureNonce="
    "1234567890123456789&SignatureVersion=1.0&Timestamp=2019-03-05T08%3A09%3A10Z"
    "&Version=2018-01-15";

TEST(Escape, EncodesEveryByteByTheRules) {
  // ASCII letters, digits and -._~ pass unchanged. A space becomes "+". Every other byte,
  // including each byte of multibyte UTF-8, NUL and 0xFF, becomes %XX in upper-case hex. Empty
  // input gives empty output.
  const std::pair<std::string, std::string> cases[] = {
      {"ABCXYZabcxyz0189-._~", "ABCXYZabcxyz0189-._~"},
      {" ", "+"},
      {":,/+=&%", "%3A%2C%2F%2B%3D%26%25"},
      {"[{\"a\":1}]", "%5B%7B%22a%22%3A1%7D%5D"},
      {"é", "%C3%A9"},
      {"指定", "%E6%8C%87%E5%AE%9A"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape(in), out) << in;
}

// Every byte from 0x00 to 0xFF, escaped by an independent tool:
//   python3 -c 'import urllib.parse;
//     print(urllib.parse.quote_plus(bytes(range(256)), safe="-_.~"))'
const std::string kEveryByteEscaped =
    "%00%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%"
    "1D%1E%1F+%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFG"
    "HIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%80%81%82%83%8"
    "4%85%86%87%88%89%8A%8B%8C%8D%8E%8F%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F%A0%A1"
    "%A2%A3%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF%B0%B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD%BE%"
    "BF%C0%C1%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF%D0%D1%D2%D3%D4%D5%D6%D7%D8%D9%DA%DB%D"
    "C%DD%DE%DF%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED%EE%EF%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9"
    "%FA%FB%FC%FD%FE%FF";

// Built one char at a time so that the NUL byte is included; the result holds 0x00 to 0xFF in
// order.
std::string everyByte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

TEST(Escape, MatchesAnIndependentToolOverEveryByte) {
  EXPECT_EQ(escape(everyByte()), kEveryByteEscaped);
}

// The query escaped twice and signed by independent tools:
//   sts="GET&%2F&$(python3 -c 'import urllib.parse,sys;
//     print(urllib.parse.quote_plus(sys.argv[1], safe="-_.~"), end="")' "$QUERY")"
//   printf %s "$sts" | openssl dgst -sha1 -hmac 'testsecret&' -binary | base64
TEST(CreateSign, MatchesIndependentToolsOverAQueryOfEveryByte) {
  // Putting every %XX form inside the query checks the second escaping and the HMAC over all of
  // them at once.
  EXPECT_EQ(createSign("AllBytes=" + kEveryByteEscaped + "&Format=json", "testsecret"),
            "+7PmGKSa7C2IDt5UOOusEcIK4BI=");
}

// The names sort byte by byte, so AccessKeyId comes first and Version last.
TEST(StructureUrl, SortsAllElevenParametersByName) {
  EXPECT_EQ(StructureUrl(sampleRecord()), kSampleQuery);
}

// A default record with only Action and FunctionNames set still gives all eleven names: empty
// values appear as "Name=" and the nonce as 0.
TEST(StructureUrl, KeepsEmptyParametersInDeleteMode) {
  PUBLIC p;
  p.Action = "BatchDeleteDcdnDomainConfigs";
  p.FunctionNames = "ip_black_list_set";
  EXPECT_EQ(StructureUrl(p),
            "AccessKeyId=&Action=BatchDeleteDcdnDomainConfigs&DomainNames=&Format=json"
            "&FunctionNames=ip_black_list_set&Functions=&SignatureMethod=HMAC-SHA1"
            "&SignatureNonce=0&SignatureVersion=1.0&Timestamp=&Version=2018-01-15");
}

// The query is escaped again after "GET&%2F&". "=" becomes %3D and "&" %26, and because "%"
// becomes %25, an existing %3A turns into %253A; "+" becomes %2B while "~" stays.
TEST(StringToSign, EscapesTheQueryASecondTime) {
  EXPECT_EQ(stringToSign("Format=json&Version=2018-01-15"),
            "GET&%2F&Format%3Djson%26Version%3D2018-01-15");
  EXPECT_EQ(stringToSign("a=x+y~&Timestamp=2019-03-05T08%3A09%3A10Z"),
            "GET&%2F&a%3Dx%2By~%26Timestamp%3D2019-03-05T08%253A09%253A10Z");
  EXPECT_EQ(stringToSign(kSampleQuery),
            "GET&%2F&AccessKeyId%3Dtestid%26Action%3DBatchSetDcdnDomainConfigs%26DomainNames"
            "%3Dwww.example.test%26Format%3Djson%26FunctionNames%3D%26Functions%3D%255B%257B"
            "%2522functionArgs%2522%253A%255B%257B%2522argName%2522%253A%2522ip_list%2522%252C"
            "%2522argValue%2522%253A%25221.2.3.4%252C5.6.7.8%2522%257D%255D%252C%2522function"
            "Name%2522%253A%2522ip_black_list_set%2522%257D%255D%26SignatureMethod%3DHMAC-SHA1"
            "%26SignatureNonce%3D1234567890123456789%26SignatureVersion%3D1.0%26Timestamp%3D"
            "2019-03-05T08%253A09%253A10Z%26Version%3D2018-01-15");
}

// Each result is the base64 HMAC-SHA1 of the message under the key given. The keys here already
// end in "&".
TEST(ShaHmac1, MatchesOpenSslKnownAnswers) {
  const char* message = "GET&%2F&Format%3Djson%26Version%3D2018-01-15";
  EXPECT_EQ(ShaHmac1(message, "testsecret&"), "oloDWbAPzqqJerkTdjBavYrm8BN=");
  EXPECT_EQ(ShaHmac1(message, "k2&"), "+SOG108s2hgxcImIufq7jpt8YJI=");
  EXPECT_EQ(ShaHmac1(message, "k4&"), "/esO5tsg+hwPK6hgPy7Xwm6SwlE=");
}

// createSign adds "&" to the secret and signs stringToSign of the query. The second case matches
// ShaHmac1's result for key "k4&" over that same string, tying the three functions together.
TEST(CreateSign, SignsTheQueryWithTheSecretAndAmpersand) {
  EXPECT_EQ(createSign(kSampleQuery, "testsecret"), "mU1zwimgVlxc7457Z4LQF3OCrFj=");
  EXPECT_EQ(createSign("Format=json&Version=2018-01-15", "k4"), "/esO5tsg+hwPK6hgPy7Xwm6SwlE=");
}

// signedUrl writes base, "/?", the query, then "&Signature=" with the signature escaped: "/" as
// %2F, "+" as %2B and "=" as %3D.
TEST(RequestUrl, AppendsTheEscapedSignatureLast) {
  EXPECT_EQ(signedUrl("http://api.example.test", "Format=json&Version=2018-01-15",
                      "/esO5tsg+hwPK6hgPy7Xwm6SwlE="),
            "http://api.example.test/?Format=json&Version=2018-01-15"
            "&Signature=%2FesO5tsg%2BhwPK6hgPy7Xwm6SwlE%3D");
}

}  // namespace
