// Pure pieces of the browser sign-in (see signin_parts.hpp).
#include "auth/signin_parts.hpp"

#include <array>

#include "auth/identity_config.hpp"
#include "runtime/utf8.hpp"

namespace virel::auth {
namespace {

// Supplies the sign-in flow with its values and checks, without network or shared state: random
// verifier and state, the challenge, the two browser URLs, the success page, and the parsing and
// checking of the redirect. A redirect is handled in order: parse_redirect_url splits it,
// check_redirect_origin compares the parts with the armed port, and parse_redirect_query decodes
// the parameters. Randomness comes in as a RandomSource, so given bytes lead to the same verifier
// and state.
constexpr std::array<std::string_view, 9> kSigninLocales = {"ru", "en", "es", "de", "fr", "ja", "it", "ko", "pt-BR"};

// The -1 for a character that is no hex digit lets form_decode check both digits before using
// either.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes stay as they are: "100%" and "%zz" come out unchanged, while "a+b%2Fc" gives
// "a b/c". UTF-8 is repaired once at the end, since one character may be spread over several
// escapes.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return utf8::lossy(out);
}

// `from` must not be empty: an empty needle is found at the same position again and the loop would
// not end. Inserted text is not searched again, so replacing "&" by "&amp;" is a single pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

// Styles, icon and script are inline, so the page needs no further request. The script tries to
// close the window after 700 ms; a browser may refuse, and then the text remains. success_page
// fills in the __NAME__ marks.
constexpr std::string_view kSuccessTemplate = R"(<!DOCTYPE html>
<html lang="__LANG__">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>__TITLE__</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;align-items:center;justify-content:center;font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;background:#fafafa;color:color-mix(in srgb,#050a0f 62%,#fafafa)}
.card{text-align:center;max-width:440px;padding:40px 32px}
.icon{width:64px;height:64px;border-radius:50%;background:#0247b9;margin:0 auto 22px;display:flex;align-items:center;justify-content:center}
.icon svg{width:32px;height:32px}
h1{font-size:21px;font-weight:600;color:#050a0f;margin:0 0 10px}
p{font-size:14px;line-height:1.55;color:color-mix(in srgb,#050a0f 55%,#fafafa);margin:0}
</style>
</head>
<body>
<div class="card">
<div class="icon"><svg viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"><path d="M5 13l4 4L19 7"/></svg></div>
<h1>__HEADING__</h1>
<p>__RETURN__</p>
</div>
<script>setTimeout(function(){try{window.close()}catch(e){}},700)</script>
</body>
</html>
)";

}  // namespace

RandomSource system_random() {
  return [](std::size_t n) { return crypto::random_bytes(n); };
}

Result<std::string> make_code_verifier(const RandomSource& random) {
  // Bytes from 198 up are thrown away. 256 = 3 * 66 + 58, so a plain modulo would give the first
  // 58 characters a fourth chance and the remaining 8 only three. Byte 197 maps to index 65, the
  // last one.
  constexpr unsigned kLimit = 198;  // 3 * 66: the largest multiple of 66 not above 256
  std::string out;
  out.reserve(kVerifierLength);
  while (out.size() < kVerifierLength) {
    // Asks for as many bytes as characters are missing; about 23 % are rejected on average, so
    // further rounds are normal.
    auto bytes = random(kVerifierLength - out.size());
    if (!bytes) return fail("random: " + bytes.error());
    // An empty answer makes no progress and could keep the loop going forever.
    if (bytes->empty()) return fail("random: no bytes");
    for (std::uint8_t b : *bytes) {
      if (b >= kLimit) continue;
      out.push_back(kVerifierAlphabet[b % kVerifierAlphabet.size()]);
      // A source may return more bytes than requested; the length must still come out exact.
      if (out.size() == kVerifierLength) break;
    }
  }
  return out;
}

// The S256 method of PKCE: the hash is taken over the verifier's text as sent later in the
// exchange, not over the random bytes behind it.
std::string code_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(verifier);
  return crypto::base64url_encode(digest);
}

Result<std::string> make_state(const RandomSource& random) {
  auto bytes = random(32);
  if (!bytes) return fail("random: " + bytes.error());
  // Not topped up as the verifier is: any other length is an error, so the state always carries
  // the full 32 bytes.
  if (bytes->size() != 32) return fail("random: short read");
  return crypto::base64url_encode(*bytes);
}

// The match is exact, including case: "pt-BR" is kept, while "pt", "pt-br" and a missing locale
// give "en".
std::string signin_locale(const std::optional<std::string>& ui_locale) {
  if (ui_locale)
    for (auto l : kSigninLocales)
      if (*ui_locale == l) return std::string(l);
  return "en";
}

std::string encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that a byte of 0x80 or more gives a valid index below: 0xD0 becomes "%d0", and
  // ":" (0x3A) becomes "%3a".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_redirect_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The bound includes size() so that the last piece is handled; the step past it then ends the
  // loop. An empty query makes one round with an empty piece and gives an empty map.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Pieces are split before decoding, so "%26" or "%3D" inside a value does not split it.
      // "a=b=c" gives a → "b=c", and "a" alone gives an empty value.
      std::string key = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      // A repeated key keeps its last value.
      out[std::move(key)] = std::move(value);
    }
    pos = amp + 1;
  }
  return out;
}

Result<RedirectUrl> parse_redirect_url(std::string_view url) {
  RedirectUrl out;
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail("relative URL without a base");
  for (char c : url.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return fail("invalid scheme");
    // The scheme is lowercased, so "HTTP" passes the later comparison with "http"; the host keeps
    // its case.
    out.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" separates the user part, so the host is what follows it, however many "@" come
  // before.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t sep = info.find(':');
    out.username = std::string(info.substr(0, sep));
    if (sep != std::string_view::npos) out.password = std::string(info.substr(sep + 1));
  }
  std::string_view host = authority;
  // A colon counts as the port separator only when no "]" follows: "[::1]:80" splits at the last
  // colon, "[::1]" has no port.
  if (std::size_t sep = authority.rfind(':'); sep != std::string_view::npos && authority.find(']', sep) == std::string_view::npos) {
    host = authority.substr(0, sep);
    std::string_view port = authority.substr(sep + 1);
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (c < '0' || c > '9') return fail("invalid port number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the value never exceeds 655359 before it is refused and
        // cannot wrap around, however long the digits run.
        if (value > 65535) return fail("invalid port number");
      }
      out.port = value;
    }
  }
  if (host.empty()) return fail("empty host");
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' || c == '%')
      return fail("invalid domain character");
  out.host = std::string(host);
  // The fragment is cut off before the query is sought, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = rest.empty() ? "/" : std::string(rest);
  return out;
}

Status check_redirect_origin(const RedirectUrl& url, std::uint16_t armed_port) {
  // The port must be written out, as the parser fills in no default. Password and fragment are
  // refused when merely present, so a bare "#" at the end already fails.
  bool ok = url.scheme == "http" && url.username.empty() && !url.password && url.host == "127.0.0.1" && url.port &&
            *url.port == armed_port && url.path == "/callback" && !url.fragment;
  if (!ok) return fail(std::string(kRedirectOriginError));
  return {};
}

std::string escape_html(std::string_view text) {
  std::string out(text);
  // The ampersand goes first; later it would also hit the entities just written and turn "&lt;"
  // into "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&#39;");
  return out;
}

// Host and path have to agree with check_redirect_origin, or the flow would refuse its own
// redirect.
std::string redirect_uri_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

std::string login_browser_url(std::string_view login_page, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge, std::string_view locale) {
  std::string url(login_page);
  url += "?desktop=1&redirect_uri=" + encode_query_component(redirect_uri);
  // State and challenge go in unencoded: their base64url alphabet of letters, digits, "-" and "_"
  // needs no escaping in a query.
  url += "&state=" + std::string(state);
  url += "&code_challenge=" + std::string(challenge);
  url += "&code_challenge_method=S256";
  url += "&ui_locale=" + encode_query_component(locale);
  return url;
}

std::string reauth_browser_url(std::string_view oidc_base, std::string_view redirect_uri, std::string_view state,
                               std::string_view challenge, std::string_view locale) {
  std::string url(oidc_base);
  url += "/auth?client_id=" + encode_query_component(kClientId);
  url += "&redirect_uri=" + encode_query_component(redirect_uri);
  url += "&response_type=code&scope=" + encode_query_component(kReauthScope);
  url += "&state=" + std::string(state);
  url += "&code_challenge=" + std::string(challenge);
  // In OpenID Connect, max_age=0 and prompt=login ask the server to have the user authenticate
  // again even if the browser still has a session there.
  url += "&code_challenge_method=S256&max_age=0&prompt=login";
  url += "&ui_locales=" + encode_query_component(locale);
  return url;
}

std::string success_page(std::string_view lang, std::string_view title, std::string_view heading,
                         std::string_view return_text) {
  std::string page(kSuccessTemplate);
  replace_all(page, "__LANG__", lang);
  replace_all(page, "__TITLE__", escape_html(title));
  replace_all(page, "__HEADING__", escape_html(heading));
  replace_all(page, "__RETURN__", escape_html(return_text));
  return page;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths count as a difference from the start; the shorter text is padded with zeros
  // below, and a trailing NUL would otherwise compare equal to the padding.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Goes through the longer length without stopping at the first difference, so the time taken
  // does not show how many leading characters matched.
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

}  // namespace virel::auth
