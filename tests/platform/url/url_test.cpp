/*
 * Feeds tables of strings to a URL parser and compares the serialised URL, or the error, with the
 * expected one. One parameterised test serves every table and also parses each result again, so an
 * expected string must already be in its final form. Separate tests then cover long host names,
 * the component accessors, query pairs, error texts and ordering. No base URL is given, and the
 * scheme sc stands for those without the special rules that http, https, ws, wss, ftp and file
 * get.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>

namespace {

using url::Url;
using url::UrlError;

// One table row. A null href marks a row that must fail, and error is compared in such rows alone;
// its default merely fills the field elsewhere. The input is a C string and would end at a zero
// byte, so a table writes that byte as %00.
struct Case {
    const char* input;
    const char* href;  // nullptr when the parse must fail
    UrlError error = UrlError::RelativeUrlWithoutBase;
};

// GoogleTest finds this operator when it prints a parameter, so a failure shows the input and not
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.input << '"'; }

Case ok(const char* in, const char* href) { return {in, href}; }
Case bad(const char* in, UrlError e) { return {in, nullptr, e}; }

class UrlParse : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParse, GivesTheExpectedSerialisationOrError) {
    const auto& c = GetParam();
    auto u = Url::parse(c.input);
    if (c.href) {
        // The streamed text is evaluated only if the assertion fails, so error() is not called on
        // a result that holds a URL. The href() call in the failing branch relies on the same.
        ASSERT_TRUE(u.has_value()) << url::to_string(u.error());
        EXPECT_EQ(u->href(), c.href);
        // The serialisation is a fixed point of the parser.
        auto again = Url::parse(u->href());
        ASSERT_TRUE(again.has_value()) << url::to_string(again.error());
        EXPECT_EQ(again->href(), u->href());
    } else {
        ASSERT_FALSE(u.has_value()) << "parsed as " << u->href();
        EXPECT_EQ(u.error(), c.error) << url::to_string(u.error());
    }
}

// For special schemes a backslash counts as a slash, and the number of slashes before the host
// does not matter. Spaces and control characters are cut from both ends, tabs and newlines from
// anywhere. The last '@' ends the credentials, so in a@b@h the user is a@b, written a%40b. A port
// loses its leading zeros and vanishes if it is the scheme's default: 0080 goes for http, 00081
// becomes 81, and 443 stays for sc, which has no default.
const Case kSchemesAndAuthority[] = {
    ok("https://EXAMPLE.com/../x", "https://example.com/x"),
    ok("HTTPS://h/", "https://h/"),
    ok("http:example.com", "http://example.com/"),
    ok("http:///example.com/", "http://example.com/"),
    ok("http:\\\\example.com\\a\\b", "http://example.com/a/b"),
    ok("http://h?x", "http://h/?x"),
    ok("  \t https://exa\nmple.com/\r\n ", "https://example.com/"),
    ok("\x01https://h/\x1f", "https://h/"),
    ok("https://user:pa ss@h/", "https://user:pa%20ss@h/"),
    ok("http://user:@h/", "http://user@h/"),
    ok("http://:pass@h/", "http://:pass@h/"),
    ok("http://@h/", "http://h/"),
    ok("http://a@b@h/", "http://a%40b@h/"),
    ok("http://us[e]r:p;w=@h/", "http://us%5Be%5Dr:p%3Bw%3D@h/"),
    ok("https://example.com:443/", "https://example.com/"),
    ok("http://example.com:0080/", "http://example.com/"),
    ok("http://example.com:00081/", "http://example.com:81/"),
    ok("http://example.com:/", "http://example.com/"),
    ok("http://h:65535/", "http://h:65535/"),
    ok("ws://h:80/", "ws://h/"),
    ok("wss://h:443", "wss://h/"),
    ok("ftp://h:21/", "ftp://h/"),
    ok("sc://h:443/", "sc://h:443/"),
    ok("relay+quic://relay.example:7842/", "relay+quic://relay.example:7842/"),
    ok("https://relay.example.org./", "https://relay.example.org./"),
    bad("https://example.com:65536/", UrlError::InvalidPort),
    bad("http://h:99999999999999999999/", UrlError::InvalidPort),
    bad("http://example.com:8a/", UrlError::InvalidPort),
    bad("http://h:-1/", UrlError::InvalidPort),
    bad("", UrlError::RelativeUrlWithoutBase),
    bad("example.com", UrlError::RelativeUrlWithoutBase),
    bad("//example.com/", UrlError::RelativeUrlWithoutBase),
    bad("1http://x/", UrlError::RelativeUrlWithoutBase),
    bad("/a/b", UrlError::RelativeUrlWithoutBase),
    bad("http://", UrlError::EmptyHost),
    bad("http://user@/", UrlError::EmptyHost),
    bad("http://:80/", UrlError::EmptyHost),
    bad("sc://:80/", UrlError::EmptyHost),
};
// 65535 is the highest port accepted. The twenty-digit port would overflow even 64 bits, so it
// must be refused and not wrapped into range. Input without a valid scheme, such as 1http with its
// leading digit, is treated as relative and fails for want of a base. An sc URL may have an empty
// host, but not together with a port.
INSTANTIATE_TEST_SUITE_P(SchemesAndAuthority, UrlParse, ::testing::ValuesIn(kSchemesAndAuthority));

// Hosts of special schemes are percent-decoded first, then mapped and lower-cased, and checked for
// forbidden characters after that. So %61 is simply an a, while %25 decodes to a percent sign and
// is refused. Full-width digits map to ASCII ones, and the host is then read as an IPv4 address.
// One literal is split before b because b is a hex digit and would otherwise be taken into the \x
// escape.
const Case kHosts[] = {
    ok("http://ex%61mple.com/", "http://example.com/"),
    ok("https://xn--nxasmq6b.com/", "https://xn--nxasmq6b.com/"),
    ok("https://XN--NXASMQ6B.COM/", "https://xn--nxasmq6b.com/"),
    ok("https://\xC3\x89XAMPLE.com", "https://xn--xample-9ua.com/"),
    ok("https://%C3%89xample.com/", "https://xn--xample-9ua.com/"),
    // Non-transitional processing keeps the sharp s.
    ok("https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"),
    ok("http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"),
    ok("http://a..b/", "http://a..b/"),
    bad("http://exa mple.com/", UrlError::InvalidDomainCharacter),
    bad("http://ex%25ample.com/", UrlError::InvalidDomainCharacter),
    bad("http://ex%20ample.com/", UrlError::InvalidDomainCharacter),
    bad("http://a<b/", UrlError::InvalidDomainCharacter),
    bad("http://a^b/", UrlError::InvalidDomainCharacter),
    bad("http://a|b/", UrlError::InvalidDomainCharacter),
    bad("http://a%00b/", UrlError::InvalidDomainCharacter),
    // A full-width percent sign maps to '%', which no domain may hold.
    bad("http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", UrlError::InvalidDomainCharacter),
    bad("http://xn--a.com/", UrlError::IdnaError),
    bad("http://a\xE2\x80\x8C" "b.com/", UrlError::IdnaError),
    bad("http://%ff/", UrlError::IdnaError),
    // Opaque hosts of other schemes are kept as written, C0 controls and non-ASCII percent-encoded.
    ok("sc://%41b/", "sc://%41b/"),
    ok("sc://\xC3\xA9/", "sc://%C3%A9/"),
    ok("sc://H/", "sc://H/"),
    ok("sc:///x", "sc:///x"),
    ok("sc:////x", "sc:////x"),
    bad("sc://a b/", UrlError::InvalidDomainCharacter),
    bad("sc://a<b/", UrlError::InvalidDomainCharacter),
};
// With sc the host is not decoded, mapped or lower-cased: %41b and H stay as they are. Forbidden
// characters such as a space or '<' are refused there too.
INSTANTIATE_TEST_SUITE_P(Hosts, UrlParse, ::testing::ValuesIn(kHosts));

// International domain names: UTS #46 mapping and Punycode, with the Bidi and joiner rules but
// neither the hyphen rules, the STD3 ASCII rules nor the DNS length limits.
const Case kInternationalDomains[] = {
    ok("http://\xE2\x98\x83.net/", "http://xn--n3h.net/"),
    ok("http://%E2%98%83.net/", "http://xn--n3h.net/"),
    ok("http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"),
    ok("http://xn--ls8h.la/", "http://xn--ls8h.la/"),
    ok("http://XN--LS8H.LA/", "http://xn--ls8h.la/"),
    ok("http://\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD/", "http://xn--6qqa088eba/"),
    ok("http://\xC3\x89XAMPLE.com/", "http://xn--xample-9ua.com/"),
    ok("https://fa\xC3\x9F.ExAmPlE/", "https://xn--fa-hia.example/"),
    // Hyphens anywhere in a label.
    ok("http://-a.\xC3\xA4.com/", "http://-a.xn--4ca.com/"),
    ok("http://a-.\xC3\xA4/", "http://a-.xn--4ca/"),
    ok("http://ab--c.\xC3\xA4/", "http://ab--c.xn--4ca/"),
    // Empty labels, and ASCII that the STD3 rules would refuse.
    ok("http://\xC3\xA4./", "http://xn--4ca./"),
    ok("http://\xC3\xA4..b/", "http://xn--4ca..b/"),
    ok("http://a_b.\xC3\xA4/", "http://a_b.xn--4ca/"),
    // Mapping: full-width forms, ideographic full stops, ignored code points.
    ok("http://example\xE3\x80\x82" "com/", "http://example.com/"),
    ok("http://www.foo\xE3\x80\x82" "bar.com", "http://www.foo.bar.com/"),
    ok("http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "http://go.com/"),
    ok("http://ex\xC2\xAD" "ample.com/", "http://example.com/"),
    ok("http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com/", "http://googoo.com/"),
    bad("http://%C2%AD/", UrlError::EmptyHost),
    // Invalid Punycode, and ACE labels that decode to nothing or to plain ASCII.
    bad("http://xn--/", UrlError::IdnaError),
    bad("http://xn--abc-.com/", UrlError::IdnaError),
    // A noncharacter, and a Hebrew letter in a label that starts left-to-right.
    bad("http://\xEF\xB7\x90zyx.com/", UrlError::IdnaError),
    bad("http://a\xD7\x90.com/", UrlError::IdnaError),
    // Forbidden code points are found after mapping.
    bad("http://\xC3\xA4%00b/", UrlError::InvalidDomainCharacter),
    bad("http://\xC3\xA4 b/", UrlError::InvalidDomainCharacter),
    bad("http://\xC3\xA4.0x7f/", UrlError::InvalidIpv4Address),
};
// The soft hyphen %C2%AD is dropped by the mapping, so a host made of nothing else fails as empty
// and not as an IDNA error. In the last row the final label 0x7f looks like a number, which sends
// the whole host to the IPv4 parser, where the first label fails. Literals are split before c, b
// and a, as those would extend the \x escape.
INSTANTIATE_TEST_SUITE_P(InternationalDomains, UrlParse, ::testing::ValuesIn(kInternationalDomains));

// Labels over 63 bytes and names over 253 bytes are kept, whether or not they need Punycode.
TEST(UrlIdna, NoDnsLengthLimits) {
    // 64 is one byte over the DNS label limit, and four such labels with three dots make 259
    // bytes, over the limit of 253 for a name.
    const std::string label(64, 'a');
    const std::string long_name = label + "." + label + "." + label + "." + label;
    // The first two need Punycode for their last label; the third is ASCII throughout but carries
    // a label already encoded. Entry i here belongs to entry i of expected, so both arrays must
    // change together.
    const std::string inputs[] = {
        "http://" + label + ".\xC3\xA4/",
        "http://" + long_name + ".\xC3\xA4/",
        "http://" + long_name + ".xn--ls8h/",
    };
    const std::string expected[] = {
        "http://" + label + ".xn--4ca/",
        "http://" + long_name + ".xn--4ca/",
        "http://" + long_name + ".xn--ls8h/",
    };
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        auto u = Url::parse(inputs[i]);
        ASSERT_TRUE(u.has_value()) << inputs[i] << ": " << url::to_string(u.error());
        EXPECT_EQ(u->href(), expected[i]);
    }
    // A label whose Punycode form is longer than 63 bytes reads back to the same name.
    auto u = Url::parse("http://" + std::string(60, 'a') + "\xC3\xA4.com/");
    ASSERT_TRUE(u.has_value()) << url::to_string(u.error());
    const std::string host = u->host_str();
    // Makes sure that the label was encoded, since the length check below is meant for the encoded
    // form.
    ASSERT_EQ(host.substr(0, 4), "xn--");
    // The position of the first dot is the length of the first label. The prefix takes 4 bytes,
    // the letters 60, the delimiter 1 and the encoded ä at least 1, so it is 66 or more.
    EXPECT_GT(host.find('.'), 63u);
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.has_value()) << url::to_string(again.error());
    EXPECT_EQ(again->href(), u->href());
}

// A host whose last label is numeric must parse as IPv4 or fail, so 1.2.3.foo stays a domain but
// foo.09 is an error. Parts may be decimal, octal (0300 is 192) or hex, and a bare 0x is zero. The
// last part fills all the bytes that are left: in 192.168.257 it covers two, and 257 = 1 * 256 + 1
// gives 1.1.
const Case kIpv4[] = {
    ok("http://0x7f.1/", "http://127.0.0.1/"),
    ok("http://127.1/", "http://127.0.0.1/"),
    ok("http://0x7F000001/", "http://127.0.0.1/"),
    ok("http://0300.0250.0.1/", "http://192.168.0.1/"),
    ok("http://192.168.257/", "http://192.168.1.1/"),
    ok("http://0/", "http://0.0.0.0/"),
    ok("http://1.0x/", "http://1.0.0.0/"),
    ok("http://4294967295/", "http://255.255.255.255/"),
    ok("http://1.2.3.4./", "http://1.2.3.4/"),
    ok("http://1.2.3.4:8080/x", "http://1.2.3.4:8080/x"),
    ok("http://1.2.3.foo/", "http://1.2.3.foo/"),
    ok("http://0x/", "http://0.0.0.0/"),
    ok("sc://1.2.3/", "sc://1.2.3/"),
    bad("http://1.2.3.4.5/", UrlError::InvalidIpv4Address),
    bad("http://256.0.0.1/", UrlError::InvalidIpv4Address),
    bad("http://192.168.0.257/", UrlError::InvalidIpv4Address),
    bad("http://999999999999/", UrlError::InvalidIpv4Address),
    bad("http://4294967296/", UrlError::InvalidIpv4Address),
    bad("http://0x100000000/", UrlError::InvalidIpv4Address),
    bad("http://09/", UrlError::InvalidIpv4Address),
    bad("http://foo.09/", UrlError::InvalidIpv4Address),
    bad("http://foo.0x4/", UrlError::InvalidIpv4Address),
    bad("http://1..2/", UrlError::InvalidIpv4Address),
};
INSTANTIATE_TEST_SUITE_P(Ipv4, UrlParse, ::testing::ValuesIn(kIpv4));

// The longest run of zero pieces becomes '::', the first one if two are equally long, and a single
// zero is left alone. So 1:0:0:2:0:0:0:3 shortens its second run and 1:0:0:2:0:0:3:4 its first. A
// dotted tail is folded into two hex pieces: 13.1 is 0d 01, giving d01, and 68.3 is 44 03, giving
// 4403.
const Case kIpv6[] = {
    ok("http://[0:0:0:0:0:0:13.1.68.3]/", "http://[::d01:4403]/"),
    ok("http://[::1]:80/", "http://[::1]/"),
    ok("http://[::1]:8080/x", "http://[::1]:8080/x"),
    ok("http://[2001:DB8::1]/", "http://[2001:db8::1]/"),
    ok("http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"),
    ok("http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"),
    ok("http://[1:0:3:4:5:6:7:8]/", "http://[1:0:3:4:5:6:7:8]/"),
    ok("http://[0:0:0:0:0:0:0:0]/", "http://[::]/"),
    ok("http://[1::]/", "http://[1::]/"),
    ok("http://[::127.0.0.1]/", "http://[::7f00:1]/"),
    ok("http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/"),
    ok("sc://[::1]/", "sc://[::1]/"),
    bad("http://[::1/", UrlError::InvalidIpv6Address),
    bad("http://[::1]x/", UrlError::InvalidIpv6Address),
    bad("http://[]/", UrlError::InvalidIpv6Address),
    bad("http://[:1]/", UrlError::InvalidIpv6Address),
    bad("http://[1::2::3]/", UrlError::InvalidIpv6Address),
    bad("http://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address),
    bad("http://[1:2:3:4:5:6:7]/", UrlError::InvalidIpv6Address),
    bad("http://[12345::]/", UrlError::InvalidIpv6Address),
    bad("http://[::1.2.3.]/", UrlError::InvalidIpv6Address),
    bad("http://[::1.2.3.04]/", UrlError::InvalidIpv6Address),
    bad("http://[::1.2.3.256]/", UrlError::InvalidIpv6Address),
    bad("http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::InvalidIpv6Address),
    bad("http://[::1%25eth0]/", UrlError::InvalidIpv6Address),
};
// An address needs exactly eight pieces unless '::' fills the gap. A dotted tail counts as two, so
// seven pieces before it make nine and fail. Its decimal parts may not have leading zeros, which
// is why .04 is refused although plain IPv4 hosts read such a part as octal.
INSTANTIATE_TEST_SUITE_P(Ipv6, UrlParse, ::testing::ValuesIn(kIpv6));

// A segment counts as '.' or '..' even when its dots are written %2e, but only if it holds nothing
// else: a%2e%2e is kept. Going up from the root stays at the root. Escapes are neither decoded nor
// repaired, so %zz%41 passes unchanged. Without a host, a path that starts with two slashes would
// read back as a host, so sc:/a/..//x is written with '/.' in front.
const Case kPaths[] = {
    ok("http://a/b/c/./../../g", "http://a/g"),
    ok("http://h/a/%2e%2E/b", "http://h/b"),
    ok("http://h/a/.%2e/b", "http://h/b"),
    ok("http://h/a/%2e/b", "http://h/a/b"),
    ok("http://h/a/..", "http://h/"),
    ok("http://h/a/.", "http://h/a/"),
    ok("http://h/../..", "http://h/"),
    ok("http://h/a%2e%2e/b", "http://h/a%2e%2e/b"),
    ok("http://h/a b/\xC3\xA9", "http://h/a%20b/%C3%A9"),
    ok("http://h/{x}^`\"<>", "http://h/%7Bx%7D%5E%60%22%3C%3E"),
    ok("http://h/%zz%41", "http://h/%zz%41"),
    ok("sc:/.//x", "sc:/.//x"),
    ok("sc:/a/..//x", "sc:/.//x"),
    ok("sc://h", "sc://h"),
    ok("mailto:User@Example.com", "mailto:User@Example.com"),
    ok("data:text/plain,a b", "data:text/plain,a b"),
    ok("sc:ab ?q", "sc:ab%20?q"),
    ok("sc:a\x01\xC3\xA9", "sc:a%01%C3%A9"),
    ok("file:///C:/x", "file:///C:/x"),
    ok("file:///C|/x", "file:///C:/x"),
    ok("file://C:/x", "file:///C:/x"),
    ok("file:c:\\foo", "file:///c:/foo"),
    ok("file:///C:/../..", "file:///C:/"),
    ok("file://localhost/etc/x", "file:///etc/x"),
    ok("file://Server/share", "file://server/share"),
    ok("file:x", "file:///x"),
};
// Opaque paths, as in mailto and data, keep their spaces, except that one right before the query
// becomes %20. In file URLs 'C|' turns into 'C:', '..' never removes the drive letter, a drive
// letter in the host's place moves into the path, and localhost becomes the empty host.
INSTANTIATE_TEST_SUITE_P(Paths, UrlParse, ::testing::ValuesIn(kPaths));

// The first '#' starts the fragment and the first '?' before it the query; later ones are plain
// text. An apostrophe in the query is encoded for special schemes only, so sc keeps it. An empty
// query or fragment is not the same as none, which is why '?#' survives.
const Case kQueryAndFragment[] = {
    ok("https://h/#a b", "https://h/#a%20b"),
    ok("https://h/?a'b", "https://h/?a%27b"),
    ok("sc://h/?a'b", "sc://h/?a'b"),
    ok("http://h/?a b#c d", "http://h/?a%20b#c%20d"),
    ok("http://h/?\"<>#`", "http://h/?%22%3C%3E#%60"),
    ok("http://h/?a?b/c", "http://h/?a?b/c"),
    ok("http://h/#a#b", "http://h/#a#b"),
    ok("http://h/?\xC3\xA9#\xC3\xA9", "http://h/?%C3%A9#%C3%A9"),
    ok("http://h/?#", "http://h/?#"),
};
INSTANTIATE_TEST_SUITE_P(QueryAndFragment, UrlParse, ::testing::ValuesIn(kQueryAndFragment));

TEST(UrlAccessors, SplitAUrlIntoItsComponents) {
    auto u = Url::parse("https://user:pw@Example.COM:8443/a/b?q=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_EQ(u->username(), "user");
    EXPECT_EQ(u->password(), "pw");
    ASSERT_TRUE(u->host());
    EXPECT_EQ(*u->host(), url::Host(url::Domain{"example.com"}));
    EXPECT_EQ(u->host_str(), "example.com");
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->path(), "/a/b");
    // The leading slash does not produce an empty first segment.
    EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u->query(), "q=1");
    EXPECT_EQ(u->fragment(), "f");
}

TEST(UrlAccessors, DefaultPortIsElidedButStillKnown) {
    auto u = Url::parse("https://h:443/");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->port());
    // port() tells what the serialised URL carries, while port_or_default() falls back on the
    // scheme; sc has no default to fall back on, so the next check gets nothing.
    EXPECT_EQ(u->port_or_default(), 443);
    EXPECT_FALSE(Url::parse("sc://h/")->port_or_default());
}

TEST(UrlAccessors, HostKinds) {
    // The address is one 32-bit number with the first part in its highest byte: 10 is 0x0A, hence
    // 0x0A000001.
    EXPECT_EQ(*Url::parse("http://10.0.0.1/")->host(), url::Host(url::Ipv4{0x0A000001}));
    auto v6 = Url::parse("http://[2001:db8::1]/");
    ASSERT_TRUE(v6);
    // Eight 16-bit pieces in written order, with '::' filled out by five zeros.
    EXPECT_EQ(*v6->host(), url::Host(url::Ipv6{{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}}));
    EXPECT_EQ(v6->host_str(), "[2001:db8::1]");
    EXPECT_EQ(*Url::parse("sc://x/")->host(), url::Host(url::OpaqueHost{"x"}));
    // A file URL has a host that is present but empty, whereas the mailto URL below has no host at
    // all.
    EXPECT_EQ(*Url::parse("file:///x")->host(), url::Host(url::EmptyHost{}));
    auto mail = Url::parse("mailto:a@b");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->host());
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_EQ(mail->path(), "a@b");
    // With no host the text form is an empty string, so host() is needed to tell a missing host
    // from an empty one.
    EXPECT_EQ(mail->host_str(), "");
}

TEST(UrlAccessors, QueryPairsDecodeFormEncoding) {
    auto u = Url::parse("https://www.example.com/watch?v=abc&x=a+b%20c&&=y&z&v=2");
    ASSERT_TRUE(u);
    using P = std::pair<std::string, std::string>;
    // Both '+' and %20 decode to a space. The empty piece between the two ampersands is skipped,
    // '=y' gives an empty name and 'z' an empty value. The repeated v stays as a second pair in
    // its original place, so the result is a list and not a map.
    EXPECT_EQ(u->query_pairs(), (std::vector<P>{{"v", "abc"}, {"x", "a b c"}, {"", "y"}, {"z", ""}, {"v", "2"}}));
    EXPECT_TRUE(Url::parse("https://h/")->query_pairs().empty());
}

TEST(UrlErrors, DisplayTexts) {
    EXPECT_EQ(url::to_string(UrlError::RelativeUrlWithoutBase), "relative URL without a base");
    EXPECT_EQ(url::to_string(UrlError::InvalidDomainCharacter), "invalid domain character");
    EXPECT_EQ(url::to_string(UrlError::InvalidIpv4Address), "invalid IPv4 address");
    EXPECT_EQ(url::to_string(UrlError::InvalidIpv6Address), "invalid IPv6 address");
    EXPECT_EQ(url::to_string(UrlError::InvalidPort), "invalid port number");
    EXPECT_EQ(url::to_string(UrlError::EmptyHost), "empty host");
}

TEST(UrlOrdering, ComparesBySerialisation) {
    auto a = *Url::parse("https://a.example/");
    auto b = *Url::parse("https://a.example/x");
    EXPECT_LT(a, b);
    // Equal because the scheme and host are lower-cased, the default port is dropped and the
    // missing path becomes '/'.
    EXPECT_EQ(a, *Url::parse("HTTPS://A.example:443"));
}

}  // namespace
