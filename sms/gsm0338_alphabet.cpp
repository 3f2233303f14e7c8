// sms/gsm0338_alphabet.cpp - GSM 03.38 default alphabet and extension
// table; the reverse maps and UTF-8 forms are computed at compile time.
#include "sms/gsm0338_alphabet.h"

#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "sms/hex_octets.h"

namespace reviri::sms::gsm7 {
namespace {

// Default alphabet, septet 00..7F. Cell 1B is the escape; it reads as space.
constexpr std::array<char16_t, 128> kDefault = {
    u'@',    u'\u00A3', u'$',     u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00C7', u'\n',   u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u' ',      u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',    u'!',      u'"',     u'#',      u'\u00A4', u'%',      u'&',      u'\'',
    u'(',    u')',      u'*',     u'+',      u',',      u'-',      u'.',      u'/',
    u'0',    u'1',      u'2',     u'3',      u'4',      u'5',      u'6',      u'7',
    u'8',    u'9',      u':',     u';',      u'<',      u'=',      u'>',      u'?',
    u'\u00A1', u'A',    u'B',     u'C',      u'D',      u'E',      u'F',      u'G',
    u'H',    u'I',      u'J',     u'K',      u'L',      u'M',      u'N',      u'O',
    u'P',    u'Q',      u'R',     u'S',      u'T',      u'U',      u'V',      u'W',
    u'X',    u'Y',      u'Z',     u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',    u'b',     u'c',      u'd',      u'e',      u'f',      u'g',
    u'h',    u'i',      u'j',     u'k',      u'l',      u'm',      u'n',      u'o',
    u'p',    u'q',      u'r',     u's',      u't',      u'u',      u'v',      u'w',
    u'x',    u'y',      u'z',     u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};

struct ExtensionCell {
  std::uint8_t septet;
  char16_t ch;
};
constexpr std::array<ExtensionCell, 10> kExtension = {{
    {0x0A, u'\f'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['},  {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'\u20AC'},
}};

constexpr std::array<char16_t, 128> makeExtensionTable() {
  std::array<char16_t, 128> table{};
  for (const auto& cell : kExtension) table[cell.septet] = cell.ch;
  return table;
}
constexpr auto kExtensionTable = makeExtensionTable();

// Reverse map for U+0000..U+00FF, where nearly every text character lies.
constexpr std::array<Septets, 256> makeLatin1Table() {
  std::array<Septets, 256> table{};
  for (const auto& cell : kExtension)
    if (cell.ch < 256) table[cell.ch] = {2, kEscape, cell.septet};
  for (std::uint8_t s = 0; s < 128; ++s)
    if (s != kEscape && kDefault[s] < 256) table[kDefault[s]] = {1, s, 0};
  return table;
}

// The septet of each byte that is an ASCII character written as one septet;
// kNotPlain for every other byte (extension characters, characters neither
// table holds, bytes of longer UTF-8 sequences).
constexpr std::uint8_t kNotPlain = 0x80;
constexpr std::array<std::uint8_t, 256> makePlainAsciiTable() {
  const std::array<Septets, 256> latin1 = makeLatin1Table();
  std::array<std::uint8_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) table[c] = c < 0x80 && latin1[c].count == 1 ? latin1[c].first : kNotPlain;
  return table;
}
constexpr auto kPlainAscii = makePlainAsciiTable();

// Septets of the eight characters at `text`, one per byte, character 0
// lowest; each that is not plain ASCII has bit 7 set.
std::uint64_t eightSeptets(const char* text) {
  std::uint64_t run = 0;
  for (unsigned j = 0; j < 8; ++j) run |= std::uint64_t{kPlainAscii[static_cast<unsigned char>(text[j])]} << (8 * j);
  return run;
}

constexpr Utf8Cell toUtf8(char16_t ch) {
  Utf8Cell cell{{0, 0, 0}, 0};
  if (ch != 0) cell.size = static_cast<std::uint8_t>(text::putUtf8(cell.bytes.data(), ch) - cell.bytes.data());
  return cell;
}

constexpr std::array<Utf8Cell, 128> makeUtf8Table(const std::array<char16_t, 128>& chars) {
  std::array<Utf8Cell, 128> table{};
  for (std::size_t s = 0; s < 128; ++s) table[s] = toUtf8(chars[s]);
  return table;
}
}  // namespace

namespace detail {
constexpr std::array<Septets, 256> kLatin1Septets = makeLatin1Table();
constexpr std::array<Utf8Cell, 128> kDefaultUtf8 = makeUtf8Table(kDefault);
constexpr std::array<Utf8Cell, 128> kExtensionUtf8 = makeUtf8Table(kExtensionTable);

Septets septetsBeyondLatin1(char32_t ch) {
  for (const auto& cell : kExtension)
    if (cell.ch == ch) return {2, kEscape, cell.septet};
  for (std::uint8_t s = 0; s < 128; ++s)
    if (s != kEscape && kDefault[s] == ch) return {1, s, 0};
  return {0, 0, 0};
}
}  // namespace detail

TextSeptets putTextSeptets(std::string_view text, std::uint8_t* out, Unfit unfit) {
  TextSeptets written{out, std::string_view::npos};
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size()) {
      // The plain characters before the first other one are written together
      // (all eight are stored; room for two septets a byte makes that safe).
      const std::uint64_t run = eightSeptets(text.data() + i);
      const std::uint64_t marks = run & kNotPlain * std::uint64_t{0x0101010101010101};
      const std::size_t plain = marks == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(marks) / 8);
      hex::storeLittleEndian(written.end, run);
      written.end += plain;
      i += plain;
      if (plain > 0) continue;
    }
    const std::size_t at = i;
    const std::optional<char32_t> decoded = text::decodeUtf8At(text, i);
    if (!decoded) ++i;
    const Septets s = septetsFor(decoded.value_or(U'\uFFFD'));
    if (s.count == 0) {
      if (written.unfitAt == std::string_view::npos) written.unfitAt = at;
      if (unfit == Unfit::kStop) return written;
      *written.end++ = kUnknown;
      continue;
    }
    *written.end++ = s.first;
    if (s.count == 2) *written.end++ = s.second;
  }
  return written;
}

char16_t defaultChar(std::uint8_t septet) { return kDefault[septet & 0x7F]; }
char16_t extensionChar(std::uint8_t septet) { return kExtensionTable[septet & 0x7F]; }

}  // namespace reviri::sms::gsm7
