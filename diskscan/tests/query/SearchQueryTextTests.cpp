/*
 * Checks how query text is cut into tokens and how web addresses are recognized in it. A token
 * keeps the text as typed, a lowercased form for matching, its range in bytes, and whether it was
 * quoted or is an address. The address tests build up from IPv4 numbers and the host part of a
 * link to links with a scheme, addresses typed without one, and single host names. The last test
 * rewrites a text so that each address is replaced by its host or removed.
 */
#include <gtest/gtest.h>

#include "diskscan/SearchQueryParser.h"

namespace DiskScanKit {

// Found by GoogleTest through argument-dependent lookup, so it has to stand in the namespace of
// the parser itself; inside the unnamed namespace below it would not be found.
void PrintTo(const SearchQueryParser::Token& t, std::ostream* os) {
  *os << "{" << t.typed << "|" << t.word << "|" << t.range.start << "-" << t.range.end << (t.quoted ? "|q" : "")
      << (t.address ? "|a" : "") << "}";
}

namespace {

using Parser = SearchQueryParser;
using Token = Parser::Token;
using BareAddress = Parser::BareAddress;

struct TokenCase {
  std::string text;
  // Each token lists typed text, matching form, byte range, quoted and address, in that order.
  std::vector<Token> tokens;
};

// Quotes and trailing punctuation count in the range but not in the typed text: `"tax` covers 0 to
// 4 and `pdfs,` 0 to 5. An unclosed quote reaches to the end, and a quote inside a word is an
// ordinary character. Punctuation alone keeps its typed text with an empty matching form, though a
// single point stays as it is. A link without a usable host leaves no token.
TEST(QueryTokens, CutsWordsPhrasesAndLinks) {
  // Each of these quotes is three bytes in UTF-8, which is why the range of a quoted "Ab" is 0 to
  // 8.
  const std::string lq = "\u201C", rq = "\u201D", low = "\u201E";
  const std::vector<TokenCase> cases = {
      {"", {}},
      {"  ", {}},
      {"\"tax return 2023\" x",
       {{"tax", "tax", {0, 4}, true, false},
        {"return", "return", {5, 11}, true, false},
        {"2023", "2023", {12, 17}, true, false},
        {"x", "x", {18, 19}, false, false}}},
      {"\"budget\"", {{"budget", "budget", {0, 8}, true, false}}},
      {low + "Ab" + lq, {{"Ab", "ab", {0, 8}, true, false}}},
      {"\"ab" + rq, {{"ab", "ab", {0, 6}, true, false}}},
      {"\"ab cd", {{"ab", "ab", {0, 3}, true, false}, {"cd", "cd", {4, 6}, true, false}}},
      {"\"  \" x", {{"x", "x", {5, 6}, false, false}}},
      {"it\"s", {{"it\"s", "it\"s", {0, 4}, false, false}}},
      {"pdfs, x", {{"pdfs", "pdfs", {0, 5}, false, false}, {"x", "x", {6, 7}, false, false}}},
      {",,", {{",,", "", {0, 2}, false, false}}},
      {"?", {{"?", "", {0, 1}, false, false}}},
      {"((REPORT))", {{"((REPORT))", "report", {0, 10}, false, false}}},
      {"don\u2019t", {{"don\u2019t", "don't", {0, 7}, false, false}}},
      {"notes.", {{"notes.", "notes", {0, 6}, false, false}}},
      {".", {{".", ".", {0, 1}, false, false}}},
      {"v1.2", {{"v1.2", "v1.2", {0, 4}, false, false}}},
      {"see https://Docs.Example.com/a?b=1 now",
       {{"see", "see", {0, 3}, false, false},
        {"docs.example.com", "docs.example.com", {4, 34}, false, true},
        {"now", "now", {35, 38}, false, false}}},
      {"\"https://example.com/x\"", {{"example.com", "example.com", {0, 23}, true, false}}},
      {"https://bad_host!.com x", {{"x", "x", {22, 23}, false, false}}},
      {"example.com/path", {{"example.com", "example.com", {0, 16}, false, true}}},
      {"user:pw@/x", {}},
      // A file name before "?" or "#" is no address (its host is under no known domain),
      // and the token is the name alone, which a search by name finds.
      {"where is budget.xlsx?",
       {{"where", "where", {0, 5}, false, false},
        {"is", "is", {6, 8}, false, false},
        {"budget.xlsx", "budget.xlsx", {9, 21}, false, false}}},
      {"notes.md#top", {{"notes.md", "notes.md", {0, 12}, false, false}}},
      {"\"Report.pdf?\"", {{"Report.pdf", "report.pdf", {0, 13}, true, false}}},
      {"notes.md/readme,", {{"notes.md/readme", "notes.md/readme", {0, 16}, false, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parser::tokens(c.text), c.tokens) << c.text;
}

TEST(QueryTokens, ReadsOnlyUpToTheCut) {
  EXPECT_TRUE(Parser::tokens("abc def", 0).empty());
  // Reading to a limit equals reading the shortened text, so "d" remains as a token here; nothing
  // past the limit is looked at.
  EXPECT_EQ(Parser::tokens("abc def", 5), Parser::tokens("abc d"));
  // The limit of 6 falls before "ef" and the closing quote, so the phrase is read as unclosed and
  // its last word ends at 6.
  const auto open = Parser::tokens("\"ab cd ef\"", 6);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].range, (TextRange{4, 6}));
  // Line breaks and other Unicode white space separate words.
  EXPECT_EQ(Parser::tokens("a\nb\u3000c").size(), 3u);
}

TEST(QueryAddresses, IPv4AndLinkHosts) {
  // Leading zeros are allowed, but each of the four parts has to be 0 to 255 and at most three
  // digits long.
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "010.001.0.1"}) EXPECT_TRUE(Parser::isIPv4(yes)) << yes;
  for (const char* no : {"256.1.1.1", "1.1.1.1000", "1..1.1", "1.1.1.1.1", "1.1.1", "a.1.1.1"}) {
    EXPECT_FALSE(Parser::isIPv4(no)) << no;
  }
  // One letter more than the 63 that DNS allows in a label.
  const std::string label64(64, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefghi.";
  long254 = long254.substr(0, 250) + ".com";
  // The flag says that sign-in details stood before the host. A single label such as "intranet"
  // needs that or a port to count as a host, while "localhost" needs neither. A port may have up
  // to five digits, brackets must hold an IPv6 address, and trailing points are dropped.
  const std::vector<std::tuple<std::string, bool, std::optional<std::string>>> cases = {
      {"[fe80::1%en0]:8080", false, "fe80::1%en0"},
      {"[fe80]", false, std::nullopt},
      {"[::1]x", false, std::nullopt},
      {"[::1", false, std::nullopt},
      {"example.com:123456", false, std::nullopt},
      {"example.com:8a", false, std::nullopt},
      {"example.com:99999", false, "example.com"},
      {"Example.COM..", false, "example.com"},
      {long254, false, std::nullopt},
      {label64 + ".com", false, std::nullopt},
      {"-a.com", false, std::nullopt},
      {"a-.com", false, std::nullopt},
      {"a..com", false, std::nullopt},
      {"a.123", false, std::nullopt},
      {"intranet", false, std::nullopt},
      {"intranet", true, "intranet"},
      {"intranet:80", false, "intranet"},
      {"localhost", false, "localhost"},
      {"10.0.0.1", false, "10.0.0.1"},
      {"my_host.example.com", false, "my_host.example.com"},
  };
  for (const auto& [authority, signedIn, host] : cases) {
    EXPECT_EQ(Parser::linkHost(authority, signedIn), host) << authority;
  }
}

TEST(QueryAddresses, LinksAndBareAddresses) {
  // A scheme for web or file transfer is required, in any letter case; other schemes, percent
  // escapes and spaces in the host give no value.
  EXPECT_EQ(Parser::addressHost("HTTPS://Example.com./x"), "example.com");
  EXPECT_EQ(Parser::addressHost("ftp://[::1]:21/"), "::1");
  EXPECT_EQ(Parser::addressHost("ftps://files.example.org"), "files.example.org");
  EXPECT_EQ(Parser::addressHost("mailto://x.com"), std::nullopt);
  EXPECT_EQ(Parser::addressHost("http://ex%41mple.com"), std::nullopt);
  EXPECT_EQ(Parser::addressHost("example.com"), std::nullopt);
  EXPECT_EQ(Parser::addressHost("http://a b.com"), std::nullopt);
  EXPECT_EQ(Parser::bareAddress("user:pw@intranet"), BareAddress::hostNamed("intranet"));
}

TEST(QueryAddresses, WithoutSchemeOnlyHostsAPlainWordWouldBeTakenForAreAddresses) {
  // An empty optional means the text is an ordinary word. That differs from `noHost()`, which
  // marks an address whose host cannot be used.
  const std::optional<BareAddress> word;
  // A port or a sign-in with a password is enough to make an address, so
  // "files.example.foo:8080/x" passes where "example.foo/x" does not. A path, query or fragment
  // counts only after a host that `host` would accept, an IPv4 number or "localhost".
  const std::vector<std::pair<std::string, std::optional<BareAddress>>> cases = {
      {"github.com/me/repo", BareAddress::hostNamed("github.com")},
      {"example.com?q=1", BareAddress::hostNamed("example.com")},
      {"docs.example.com#intro", BareAddress::hostNamed("docs.example.com")},
      {"www.readme.md/x", BareAddress::hostNamed("www.readme.md")},
      {"site.vercel.app/x", BareAddress::hostNamed("site.vercel.app")},
      {"192.168.1.1/admin", BareAddress::hostNamed("192.168.1.1")},
      {"localhost/x", BareAddress::hostNamed("localhost")},
      {"intranet:8080/x", BareAddress::hostNamed("intranet")},
      {"files.example.foo:8080/x", BareAddress::hostNamed("files.example.foo")},
      {"user:pw@notes.md/x", BareAddress::hostNamed("notes.md")},
      {"user:pw@bad..host", BareAddress::noHost()},
      // Paths, and names under no known domain or with an underscore, are words.
      {"notes.md/readme", word},
      {"Tool.app/Contents", word},
      {"example.foo/x", word},
      {"ex_ample.com/x", word},
      {"intranet/x", word},
      {"//Users/me/file", word},
      {"someone@example.com", word},
      // So are file names before a question mark or a fragment.
      {"budget.xlsx?", word},
      {"report.pdf#page=2", word},
      {"notes.md#top", word},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Parser::bareAddress(text), expected) << text;
}

TEST(QueryAddresses, HostNamesUnderKnownDomains) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},       {"readme.md", false},        {"www.readme.md", true},
      {"install.sh", false},       {"my.cool.app", false},      {"site.vercel.app", true},
      {"report.xlsx", false},      {"my_site.com", false},      {"example", false},
      {"a.b.co", true},            {"-a.com", false},           {"a..com", false},
  };
  for (const auto& [word, taken] : cases) {
    EXPECT_EQ(Parser::host(word), taken ? std::optional(word) : std::nullopt) << word;
  }
}

TEST(QueryAddresses, TextWithoutAddresses) {
  // Text without an address comes back unchanged, double spaces included. Once an address is
  // replaced, the words are joined by single spaces, while quotes and punctuation around the
  // address stay.
  EXPECT_EQ(Parser::withoutAddresses("big  files"), "big  files");
  EXPECT_EQ(Parser::withoutAddresses("from  \"https://docs.example.com/a\", please"),
            "from \"docs.example.com\", please");
  EXPECT_EQ(Parser::withoutAddresses("a  b/c"), "a  b/c");
  // An address without a usable host is removed entirely, together with its sign-in details.
  EXPECT_EQ(Parser::withoutAddresses("get user:pw@bad..host now"), "get now");
  EXPECT_EQ(Parser::withoutAddresses("get http://x_y!.com now"), "get now");
  EXPECT_EQ(Parser::withoutAddresses("\"\" example.com/x"), "\"\" example.com");
}

}  // namespace
}  // namespace DiskScanKit
