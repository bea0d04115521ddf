// XML text from outside: what is refused before JUCE's parser sees it, and what passes.

#include "graph/CheckedXml.h"

#include <gtest/gtest.h>

namespace varnibox::test
{
namespace
{

// Each case holds a label for the test name, the text, whether a document must come back, and a
// piece of text the refusal reason must contain; accepted cases give an empty piece.
struct XmlCase { const char* name; const char* text; bool parses; const char* reasonContains; };

class CheckedXmlTable : public ::testing::TestWithParam<XmlCase> {};

TEST_P (CheckedXmlTable, RefusesWhatTheParserCannotTakeSafely)
{
    const auto& c = GetParam();
    juce::String whyNot;
    // parse fills whyNot, which both expectations stream out so a failure shows the reason
    // actually given.
    const auto xml = CheckedXml::parse (juce::String::fromUTF8 (c.text), whyNot);

    // Only null versus non-null is checked, not the parsed content.
    EXPECT_EQ (xml != nullptr, c.parses) << whyNot;
    EXPECT_TRUE (whyNot.contains (c.reasonContains)) << whyNot;
}

// Accepted cases cover a declaration and non-ASCII attributes; refused ones cover blank text,
// non-XML, a DOCTYPE in either letter case, processing instructions inside an element, and invalid
// or truncated UTF-8.
INSTANTIATE_TEST_SUITE_P (Table, CheckedXmlTable, ::testing::Values (
    XmlCase { "Plain",                 "<A x=\"1\"><B/></A>",                                        true,  "" },
    XmlCase { "WithDeclaration",       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<A><B/></A>",      true,  "" },
    XmlCase { "NonAscii",              "<A name=\"Gr\xc3\xbcn \xe2\x82\xac\"/>",                     true,  "" },
    XmlCase { "Empty",                 "  ",                                                          false, "no text" },
    XmlCase { "NotXml",                "not xml",                                                     false, "not XML" },
    XmlCase { "Dtd",                   "<!DOCTYPE A [<!ENTITY e \"x\">]><A>&e;</A>",                 false, "DTD" },
    XmlCase { "DtdLowercase",          "<?xml version=\"1.0\"?><!doctype A><A/>",                     false, "DTD" },
    // JUCE 7.0.5's parser never returns from this one.
    XmlCase { "InstructionBeforeText", "<A><?x?>t</A>",                                               false, "processing instruction" },
    XmlCase { "InstructionAfterDecl",  "<?xml version=\"1.0\"?><A><?p?><B/></A>",                     false, "processing instruction" },
    XmlCase { "BrokenUtf8",            "<A name=\"\xff\xfe\"/>",                                      false, "UTF-8" },
    XmlCase { "TruncatedUtf8",         "<A name=\"\xe2\x82",                                          false, "UTF-8" }),
    [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace varnibox::test
