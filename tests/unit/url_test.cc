// URLs, redirect targets as RFC 3986 resolves them, and the choice of proxy.
#include "net/http/url.h"

#include <gtest/gtest.h>

#include "net/http/proxy.h"

namespace {

TEST(ParseUrl, TakesHttpAndHttpsWithTheirDefaultPorts) {
  struct Case {
    std::string text, host, target, hostField;
    int port;
    bool https;
  };
  const Case cases[] = {
      {"http://h.test/?a=1", "h.test", "/?a=1", "h.test", 80, false},
      {"HTTPS://h.test", "h.test", "", "h.test", 443, true},
      {"https://h.test:8443/x#frag", "h.test", "/x", "h.test:8443", 8443, true},
      {"http://user:pw@[::1]:8080?q", "::1", "?q", "[::1]:8080", 8080, false},
  };
  for (const Case& c : cases) {
    Url url;
    std::string err;
    ASSERT_TRUE(parseUrl(c.text, &url, &err)) << c.text << ": " << err;
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.https, c.https);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.hostField(), c.hostField);
  }
  for (const char* bad : {"ftp://h/", "h.test/x", "http://", "http://h:0/", "http://a b/"}) {
    Url url;
    std::string err;
    EXPECT_FALSE(parseUrl(bad, &url, &err)) << bad;
  }
}

// RFC 3986, section 5.4's examples, against its base, and what a request
// cannot carry as it is.
TEST(ResolveReference, FollowsRfc3986) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g://h"},  // another scheme; the caller refuses it
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"HTTPS://b.test/x y\xc3\xa9", "https://b.test/x%20y%C3%A9"},
  };
  for (const auto& [reference, target] : cases)
    EXPECT_EQ(resolveReference(base, reference), target) << reference;
}

TEST(ProxyFor, ChoosesByScheme) {
  Url http, https;
  std::string err;
  ASSERT_TRUE(parseUrl("http://api.example.test:8080/?x", &http, &err));
  ASSERT_TRUE(parseUrl("https://api.example.test/", &https, &err));
  Proxies proxies;
  ASSERT_TRUE(parseProxy("http_proxy", "proxy.test:3128", &proxies.http, &err)) << err;
  ASSERT_TRUE(
      parseProxy("BLOCKSYNC_HTTPS_PROXY", "http://u%3A1:p%40w@secure.test", &proxies.https, &err))
      << err;
  Proxy proxy = proxyFor(http, proxies);
  EXPECT_TRUE(proxy.used);
  EXPECT_EQ(proxy.where(), "proxy.test:3128");
  EXPECT_EQ(proxy.authorization, "");
  EXPECT_TRUE(proxy.secrets.empty());
  proxy = proxyFor(https, proxies);
  EXPECT_EQ(proxy.where(), "secure.test:1080");
  EXPECT_EQ(proxy.authorization, "Basic dToxOnBAdw==");  // base64("u:1:p@w")
  EXPECT_EQ(proxy.user, "u:1");
  // Every form a proxy could repeat the password in: as written, decoded,
  // with the user, and as Base64.
  EXPECT_EQ(proxy.secrets, (std::vector<std::string>{"p%40w", "p@w", "u:1:p@w", "dToxOnBAdw=="}));
  for (const char* bad : {"https://p.test", "socks5://p.test", "p.test:x", "http://p.test/path",
                          "http://u:p%4@p.test"}) {
    Proxy parsed;
    EXPECT_FALSE(parseProxy("http_proxy", bad, &parsed, &err)) << bad;
    EXPECT_TRUE(err.starts_with("http_proxy ")) << err;
    EXPECT_EQ(err.find("p.test"), std::string::npos) << "a proxy's text is never shown: " << err;
  }
}

// A CIDR block whose prefix is not digits that fit its family is refused
// when the settings are read: read as /0, it would send everything past the
// proxy.
TEST(CheckNoProxy, RefusesBlocksWhosePrefixDoesNotFit) {
  std::string err;
  for (const char* good : {"", "*", "10.0.0.0/8, .example.test", "10.0.0.0/0", "10.1.0.0/32:8080",
                           "2001:db8::/128", "[2001:db8::1]:443"}) {
    EXPECT_TRUE(checkNoProxy("no_proxy", good, &err)) << good << ": " << err;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.0/33", "entry 1"}, {"a.test, 10.0.0.0/x", "entry 2"},
      {"10.0.0.0/", "entry 1"},   {"2001:db8::/129", "entry 1"},
      {"10.0.0.0/-1", "entry 1"}, {"10.0.0.0/0008", "entry 1"},
      {"host.test/8", "entry 1"},
  };
  for (const auto& [list, entry] : bad) {
    EXPECT_FALSE(checkNoProxy("BLOCKSYNC_NO_PROXY", list, &err)) << list;
    EXPECT_TRUE(err.starts_with(std::string("BLOCKSYNC_NO_PROXY ") + entry)) << err;
  }
}

TEST(ProxyFor, IsPassedWhereNoProxyNamesTheHost) {
  struct Case {
    std::string url, noProxy;
    bool bypassed;
  };
  const Case cases[] = {
      {"http://api.example.test/", "*", true},
      {"http://api.example.test/", "example.test", true},
      {"http://api.example.test/", ".example.test", true},
      {"http://api.example.test/", "EXAMPLE.TEST", true},
      {"http://api.example.test/", "other.test, api.example.test", true},
      {"http://api.example.test/", "le.test", false},
      {"http://api.example.test/", "api.example.test.evil", false},
      {"http://api.example.test:8080/", "api.example.test:8080", true},
      {"http://api.example.test:8080/", "api.example.test:80", false},
      {"http://10.1.2.3/", "10.1.2.3", true},
      {"http://10.1.2.3/", "10.0.0.0/8", true},
      {"http://10.1.2.3/", "10.1.2.4", false},
      {"http://10.1.2.3/", "11.0.0.0/8", false},
      // Prefixes that are not whole bytes count bit by bit, on both sides.
      {"http://172.31.255.1/", "172.16.0.0/12", true},
      {"http://172.32.0.1/", "172.16.0.0/12", false},
      {"http://172.15.255.255/", "172.16.0.0/12", false},
      {"http://10.1.2.3/", "10.1.2.2/31", true},
      {"http://10.1.2.4/", "10.1.2.2/31", false},
      {"http://[2001:db8:8000::1]/", "2001:db8:8000::/33", true},
      {"http://[2001:db8:7fff::1]/", "2001:db8:8000::/33", false},
      {"http://10.1.2.3/", "0.0.0.0/0", true},
      {"http://10.1.2.3/", "10.0.0.0/x", false},
      {"http://[2001:db8::1]/", "2001:db8::/32", true},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080", true},
      {"http://[2001:db8::1]/", "[2001:db8::2]", false},
      {"http://api.example.test/", "", false},
      {"http://api.example.test/", " , ,", false},
  };
  for (const Case& c : cases) {
    Url url;
    std::string err;
    ASSERT_TRUE(parseUrl(c.url, &url, &err)) << err;
    EXPECT_EQ(bypassesProxy(url, c.noProxy), c.bypassed) << c.url << " with " << c.noProxy;
  }
}

}  // namespace
