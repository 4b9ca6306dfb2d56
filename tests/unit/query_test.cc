// Known answers for the escaping, the canonical query and the signature. The
// expected strings were produced outside this code base: the queries with
// Python's urllib.parse.quote_plus(safe="-._~"), the signatures with
// `printf %s "$MSG" | openssl dgst -sha1 -hmac "$KEY" -binary | base64`.
#include "query.h"

#include <gtest/gtest.h>

namespace {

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

const char kSampleQuery[] =
    "AccessKeyId=testid&Action=BatchSetDcdnDomainConfigs&DomainNames=www.example.test"
    "&Format=json&FunctionNames=&Functions=%5B%7B%22functionArgs%22%3A%5B%7B%22argName"
    "%22%3A%22ip_list%22%2C%22argValue%22%3A%221.2.3.4%2C5.6.7.8%22%7D%5D%2C%22function"
    "Name%22%3A%22ip_black_list_set%22%7D%5D&SignatureMethod=HMAC-SHA1&SignatureNonce="
    "1234567890123456789&SignatureVersion=1.0&Timestamp=2019-03-05T08%3A09%3A10Z"
    "&Version=2018-01-15";

TEST(Escape, EncodesEveryByteByTheRules) {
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

TEST(StructureUrl, SortsAllElevenParametersByName) {
  EXPECT_EQ(StructureUrl(sampleRecord()), kSampleQuery);
}

TEST(StructureUrl, KeepsEmptyParametersInDeleteMode) {
  PUBLIC p;
  p.Action = "BatchDeleteDcdnDomainConfigs";
  p.FunctionNames = "ip_black_list_set";
  EXPECT_EQ(StructureUrl(p),
            "AccessKeyId=&Action=BatchDeleteDcdnDomainConfigs&DomainNames=&Format=json"
            "&FunctionNames=ip_black_list_set&Functions=&SignatureMethod=HMAC-SHA1"
            "&SignatureNonce=0&SignatureVersion=1.0&Timestamp=&Version=2018-01-15");
}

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

TEST(ShaHmac1, MatchesOpenSslKnownAnswers) {
  const char* message = "GET&%2F&Format%3Djson%26Version%3D2018-01-15";
  EXPECT_EQ(ShaHmac1(message, "testsecret&"), "olfPZsYFvkfAcmtRggGxtFqs5LQ=");
  EXPECT_EQ(ShaHmac1(message, "k2&"), "+SOG108s2hgxcImIufq7jpt8YJI=");
  EXPECT_EQ(ShaHmac1(message, "k4&"), "/esO5tsg+hwPK6hgPy7Xwm6SwlE=");
}

TEST(CreateSign, SignsTheQueryWithTheSecretAndAmpersand) {
  EXPECT_EQ(createSign(kSampleQuery, "testsecret"), "mU6egmwyZtwy5397X1KMZ9YNfSc=");
  EXPECT_EQ(createSign("Format=json&Version=2018-01-15", "k4"), "/esO5tsg+hwPK6hgPy7Xwm6SwlE=");
}

TEST(RequestUrl, AppendsTheEscapedSignatureLast) {
  EXPECT_EQ(signedUrl("http://api.example.test", "Format=json&Version=2018-01-15",
                      "/esO5tsg+hwPK6hgPy7Xwm6SwlE="),
            "http://api.example.test/?Format=json&Version=2018-01-15"
            "&Signature=%2FesO5tsg%2BhwPK6hgPy7Xwm6SwlE%3D");
}

}  // namespace
