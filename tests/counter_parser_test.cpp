// counter_parser_test.cpp: the reader's own number facet against the
// standard one. Both must accept, reject, store, consume and flag exactly
// the same on every input: a table of edge cases and generated inputs, each
// run through `>>` on a stream, through the facet on a line in place, and
// through the facet on an ordinary string stream.

#include "counter_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "counter_compare.hpp"

namespace counter_compare {

// Beside Step, where GoogleTest's printer finds it.
std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{value " << s.value << ", state " << s.state << ", left "
            << s.left << "}";
}

}  // namespace counter_compare

namespace {

using utilization_monitor_detail::CounterNumGet;
using utilization_monitor_detail::CounterStream;

using counter_compare::extractions;
using counter_compare::facetGet;
using counter_compare::kUntouched;
using counter_compare::Step;

// The reference: a string stream in the C locale with default flags.
std::vector<Step> standardExtractions(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  return extractions(in);
}

std::vector<Step> counterExtractions(const std::string& text) {
  CounterStream in;
  in.reset(text.data(), text.data() + text.size());
  return extractions(in);
}

Step standardFacetGet(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  return facetGet(in);
}

// The facet scanning a line in place.
Step counterFacetGet(const std::string& text) {
  CounterStream in;
  in.reset(text.data(), text.data() + text.size());
  return facetGet(in);
}

// The facet on someone else's stream buffer, through the iterators.
Step counterFacetGetOnStringStream(const std::string& text) {
  const CounterNumGet facet(1);
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  return facetGet(facet, in);
}

std::string printable(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out << c;
    } else {
      out << "\\x" << std::hex << static_cast<int>(c) << std::dec;
    }
  }
  return out.str() + '"';
}

void expectSameAsStandard(const std::string& text) {
  SCOPED_TRACE("input " + printable(text));
  EXPECT_EQ(standardExtractions(text), counterExtractions(text));
  const Step reference = standardFacetGet(text);
  EXPECT_EQ(reference, counterFacetGet(text));
  EXPECT_EQ(reference, counterFacetGetOnStringStream(text));
}

struct EdgeCase {
  const char* name;
  std::string text;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << printable(c.text); }

const EdgeCase kEdgeCases[] = {
    {"Empty", ""},
    {"OnlyBlanks", " \t\v\f\r "},
    {"Zero", "0"},
    {"LeadingZeros", "000123 0000"},
    {"TenCountersAndMore", "1 2 3 4 5 6 7 8 9 10 11 12 13"},
    {"TrailingBlank", "42 "},
    {"Max", "18446744073709551615"},
    {"MaxPlusOne", "18446744073709551616 7"},
    {"TwentyNines", "99999999999999999999"},
    {"FarPastMaxThenText", "123456789012345678901234567890abc 5"},
    {"ZerosThenMax", "0000000000000000000018446744073709551615"},
    {"ZerosThenMaxPlusOne", "0000000000000000000018446744073709551616"},
    {"TenTimesMaxDigitBoundary", "18446744073709551610 18446744073709551620"},
    {"Plus", "+17"},
    {"Minus", "-17"},
    {"MinusZero", "-0"},
    {"MinusOne", "-1"},
    {"MinusMax", "-18446744073709551615"},
    {"MinusMaxPlusOne", "-18446744073709551616"},
    {"PlusAlone", "+"},
    {"MinusAlone", "-"},
    {"SignThenBlank", "- 5"},
    {"DoubleSign", "--5 +-5"},
    {"SignAfterDigits", "5-3"},
    {"HexPrefix", "0x1f"},
    {"UpperHexPrefix", "0X1F"},
    {"OctalLooking", "017"},
    {"DecimalPoint", "1.5 .5"},
    {"Grouping", "1,000"},
    {"Exponent", "1e3"},
    {"LettersAfterDigits", "12abc"},
    {"LetterFirst", "x12"},
    {"AllCBlanksBetween", "1\t2\v3\f4\r5 6"},
    {"NewlineBetween", "1\n2"},
    {"NulByteAfterDigits", std::string("1\0 2", 4)},
    {"NulByteFirst", std::string("\0 2", 3)},
    {"HighBytes",
     "\xb2 \xa0"
     "5 \xff"},
    {"NonBreakingSpaceBeforeDigit",
     "\xc2\xa0"
     "5"},
    // Eight characters at a time: every digit count up to and past eight
    // with room behind, and the bytes next to '0' and '9' right after them.
    {"OneToEightDigitsWithRoom",
     "1 12 123 1234 12345 123456 1234567 12345678 123456789 "},
    {"EightDigitsThenMore", "12345678901234567890123 1"},
    // A stop at a non-digit fails the next extraction, so one each.
    {"SlashAfterDigits", "1234/5678 "},
    {"ColonAfterDigits", "9876:5432 "},
    {"CarryingByteAfterSevenDigits",
     "1234567\xfa"
     "2345678 "},
    {"CarryingByteAfterTwoDigits",
     "98\xff"
     "76543210 "},
    {"ZerosEightAtATime", "00000000 000000001 10000000 "},
    {"SignedEightDigits", "-12345678 +87654321 -1234567 "},
};

class EdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCaseTest, SameAsStandardFacet) {
  expectSameAsStandard(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(CounterParser, EdgeCaseTest,
                         ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

// Spot checks of what the standard does, so that a change in the standard
// library shows up as a named failure here rather than only as agreement.
TEST(CounterParserTest, StandardBehaviourItMatches) {
  EXPECT_EQ(18446744073709551615ULL, standardExtractions("-1")[0].value);
  EXPECT_EQ(1ULL, standardExtractions("-18446744073709551615")[0].value);
  const Step past = standardExtractions("18446744073709551616")[0];
  EXPECT_EQ(18446744073709551615ULL, past.value);
  EXPECT_TRUE(past.state & std::ios_base::failbit);
  const Step none = standardExtractions("x")[0];
  EXPECT_EQ(0ULL, none.value);
  EXPECT_TRUE(none.state & std::ios_base::failbit);
  // At end of input the sentry fails and the value is left alone.
  EXPECT_EQ(kUntouched, standardExtractions("")[0].value);
}

// Random short inputs from the characters that matter, and numbers around
// the 64-bit limit with signs and zeros, against the standard facet.
TEST(CounterParserTest, GeneratedInputsSameAsStandardFacet) {
  std::mt19937_64 rng(20261223);
  static const char kAlphabet[] =
      "0123456789012345678901234567890123456789"
      "      \t\v\f\r\n+-.,xX e a/:";
  const size_t alphabetSize = sizeof kAlphabet - 1;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t length = rng() % 48;
    for (size_t j = 0; j < length; ++j) {
      const uint64_t pick = rng() % (alphabetSize + 3);
      if (pick < alphabetSize) {
        text += kAlphabet[pick];
      } else {
        text += static_cast<char>(pick == alphabetSize ? 0 : 0x80 | rng());
      }
    }
    expectSameAsStandard(text);
    if (HasFailure()) return;
  }
  for (int i = 0; i < 20000; ++i) {
    std::ostringstream out;
    const int sign = static_cast<int>(rng() % 4);
    if (sign == 1) out << '-';
    if (sign == 2) out << '+';
    out << std::string(rng() % 3 == 0 ? rng() % 25 : 0, '0');
    switch (rng() % 3) {
      case 0:  // near 2^64 - 1, below or above
        out << (~0ULL - rng() % 1000);
        if (rng() % 2) out << rng() % 10;
        break;
      case 1:  // 2^64 and a little more
        out << "1844674407370955161" << 6 + rng() % 4;
        break;
      default:
        out << rng();
    }
    if (rng() % 2) out << ' ' << rng() % 1000;
    expectSameAsStandard(out.str());
    if (HasFailure()) return;
  }
}

}  // namespace
