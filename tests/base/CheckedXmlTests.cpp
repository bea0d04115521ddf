// XML text from outside: what is refused before JUCE's parser sees it, and what passes.

#include "base/CheckedXml.h"

#include <gtest/gtest.h>

#include <string>

namespace varnibox::test
{
namespace
{

/** reason: the whole refusal text, empty for text that parses. */
struct XmlCase { const char* name; const char* text; bool parses; const char* reason; };

// A fixture with no state of its own. Each XmlCase becomes one test, named by the instantiation's
// lambda.
class CheckedXmlTable : public ::testing::TestWithParam<XmlCase> {};

TEST_P (CheckedXmlTable, RefusesWhatTheParserCannotTakeSafely)
{
    const auto& c = GetParam();
    juce::String whyNot;
    // parse returns null when it refuses the text and puts the reason into whyNot.
    const auto xml = CheckedXml::parse (juce::String::fromUTF8 (c.text), whyNot);

    // whyNot is streamed here, so a wrong outcome shows the refusal text.
    EXPECT_EQ (xml != nullptr, c.parses) << whyNot;
    // Compared exactly: any change to a refusal's wording breaks the table. Text that parses must
    // leave whyNot empty.
    EXPECT_EQ (whyNot, juce::String (c.reason));
}

// The lambda names each test after its case, so every name must be unique and use only letters,
// digits and underscores, as these do.
INSTANTIATE_TEST_SUITE_P (Table, CheckedXmlTable, ::testing::Values (
    XmlCase { "Plain",                 "<A x=\"1\"><B/></A>",                                        true,  "" },
    XmlCase { "WithDeclaration",       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<A><B/></A>",      true,  "" },
    XmlCase { "NonAscii",              "<A name=\"Gr\xc3\xbcn \xe2\x82\xac\"/>",                     true,  "" },
    XmlCase { "Empty",                 "  ",                                                          false, "no text" },
    XmlCase { "NotXml",                "not xml",                                                     false, "not XML: no element found" },
    XmlCase { "Dtd",                   "<!DOCTYPE A [<!ENTITY e \"x\">]><A>&e;</A>",                 false, "text with a DTD refused" },
    XmlCase { "DtdLowercase",          "<?xml version=\"1.0\"?><!doctype A><A/>",                     false, "text with a DTD refused" },
    // JUCE 7.0.5's parser never returns from this one.
    XmlCase { "InstructionBeforeText", "<A><?x?>t</A>",                                               false, "text with a processing instruction refused" },
    XmlCase { "InstructionAfterDecl",  "<?xml version=\"1.0\"?><A><?p?><B/></A>",                     false, "text with a processing instruction refused" },
    XmlCase { "BrokenUtf8",            "<A name=\"\xff\xfe\"/>",                                      false, "text is not valid UTF-8" },
    XmlCase { "TruncatedUtf8",         "<A name=\"\xe2\x82",                                          false, "text is not valid UTF-8" },
    XmlCase { "HexReference",          "<A x=\"&#x41;\">&#X42;&#67;</A>",                              true,  "" },
    // JUCE 7.0.5's parser reads past the end of these and of the markup case below (the
    // fuzzer found them).
    XmlCase { "EndsInHexReference",    "<PRS><d=&#X",                                                 false, "text ends inside a character reference" },
    XmlCase { "EndsInHexDigits",       "<A x=\"&#x4f",                                                false, "text ends inside a character reference" },
    XmlCase { "ReferenceWithoutElement", "R&#x4",                                                     false, "not XML: no element found" },
    XmlCase { "MarkupInReference",     "<a>&<b>&#x1;</a>",                                              false, "text with markup inside a reference refused" }),
    [] (const auto& info) { return std::string (info.param.name); });

// Overlong forms pass JUCE's own UTF-8 test, and a juce::String made from them is filled
// past its end (the fuzzer found it through a store file).
TEST (CheckedXmlUtf8, IsStrict)
{
    struct Case { const char* name; std::string bytes; bool valid; };

    // In UTF-8, lead byte C0 or C1, E0 followed by a byte below A0, and F0 followed by one below
    // 90 are overlong. ED followed by A0 or more is a surrogate, and F4 followed by 90 or more is
    // past U+10FFFF.
    const Case cases[] = {
        { "Ascii",            "plain <A/>",             true  },
        { "TwoThreeFour",     "\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xb9", true  },
        { "LastCodePoint",    "\xf4\x8f\xbf\xbf",          true  },
        { "OverlongNul",      std::string ("\xc0\x80", 2), false },
        { "OverlongSlash",    "\xe0\x80\xaf",             false },
        { "OverlongFour",     "\xf0\x80\x80\xaf",          false },
        { "Surrogate",        "\xed\xa0\x80",             false },
        { "PastLastCodePoint","\xf4\x90\x80\x80",          false },
        { "FiveByteLead",     "\xf8\x88\x80\x80\x80",       false },
        { "LoneTrailingByte", "a\x80",                  false },
        { "CutOff",           "\xe2\x82",               false },
        { "BadSecondTrailer", "\xe2\x82\x41",             false },
    };

    // The size is passed explicitly, so exactly the given bytes are checked, with no terminator.
    for (const auto& c : cases)
        EXPECT_EQ (CheckedXml::isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid) << c.name;
}

TEST (CheckedXmlUtf8, AnOverlongFormInsideAWrappedDocumentIsRefused)
{
    // A lead byte of C1 is always overlong, because a two-byte form starting with it encodes a
    // value below 0x80.
    const std::string text ("<A n=\"\xc1\xbf\"/>");
    juce::MemoryOutputStream out;
    // writeInt writes little-endian. The wrapper is the magic, then the text's byte count, then
    // the text with no terminating zero.
    out.writeInt ((int) CheckedXml::binaryMagicNumber);
    out.writeInt ((int) text.size());
    out.write (text.data(), text.size());

    juce::String whyNot;
    // The UTF-8 check also runs on text taken out of the binary wrapper, not only on text given to
    // parse.
    EXPECT_EQ (CheckedXml::parseBinary (out.getData(), out.getDataSize(), whyNot), nullptr);
    EXPECT_EQ (whyNot, "text is not valid UTF-8");
}

// JUCE's binary wrapper, as node states and state chunks carry it: the framing is checked,
// a count past the end is clamped like JUCE's reader, and the text gets the same checks.
juce::MemoryBlock wrap (juce::uint32 magic, juce::uint32 count, const char* text, size_t textBytes)
{
    // The count is written as given, not computed from the text, so a case can claim more bytes
    // than follow.
    juce::MemoryOutputStream out;
    out.writeInt ((int) magic);
    out.writeInt ((int) count);
    out.write (text, textBytes);
    return out.getMemoryBlock();
}

TEST (CheckedXmlBinary, ChecksTheWrapperBeforeTheText)
{
    // The attribute a="0.5" lets a passing case prove that the text itself was read.
    const char good[] = "<PLUGINSETTINGS a=\"0.5\"/>";
    // sizeof includes the literal's terminating zero, so 1 is subtracted to get the text's length.
    const auto goodBytes = sizeof (good) - 1;
    const char dtd[] = "<!DOCTYPE A><A/>";
    const char broken[] = "<A n=\"\xff\"/>";

    struct Case { const char* name; juce::MemoryBlock data; bool parses; const char* reason; };
    // CountPastTheEnd claims 100000 bytes and still parses, since the count is clamped to the
    // bytes that remain. TooShort is four zero bytes, fewer than the 8 bytes of magic and count.
    // WrongMagic's reason shows the magic in hex.
    const Case cases[] = {
        { "Good",            wrap (CheckedXml::binaryMagicNumber, (juce::uint32) goodBytes, good, goodBytes), true, "" },
        { "CountPastTheEnd", wrap (CheckedXml::binaryMagicNumber, 100000, good, goodBytes),                   true, "" },
        { "WrongMagic",      wrap (0x12345678, (juce::uint32) goodBytes, good, goodBytes),                    false, "not binary XML (magic 0x12345678)" },
        { "TooShort",        juce::MemoryBlock (4),                                                           false, "too short (4 bytes)" },
        { "Dtd",             wrap (CheckedXml::binaryMagicNumber, sizeof (dtd) - 1, dtd, sizeof (dtd) - 1),   false, "text with a DTD refused" },
        { "BrokenUtf8",      wrap (CheckedXml::binaryMagicNumber, sizeof (broken) - 1, broken, sizeof (broken) - 1), false, "text is not valid UTF-8" },
    };

    for (const auto& c : cases)
    {
        juce::String whyNot;
        const auto xml = CheckedXml::parseBinary (c.data.getData(), c.data.getSize(), whyNot);
        EXPECT_EQ (xml != nullptr, c.parses) << c.name << ": " << whyNot;
        EXPECT_EQ (whyNot, juce::String (c.reason)) << c.name;
        // Only parsed results have attributes to read. A null xml is left alone.
        if (xml != nullptr)
            EXPECT_EQ (xml->getDoubleAttribute ("a"), 0.5) << c.name;
    }

    juce::String whyNot;
    // A null pointer with size 0 is refused as too short, with 0 bytes in the reason.
    EXPECT_EQ (CheckedXml::parseBinary (nullptr, 0, whyNot), nullptr);
    EXPECT_EQ (whyNot, "too short (0 bytes)");
}

} // namespace
} // namespace varnibox::test
