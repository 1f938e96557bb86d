/*
 * Holds the wildcard matcher, and the process templates built on it, to their rules. WildcardMatch
 * is checked against listed cases and against a recursive reference walk, and TWildcardPattern is
 * checked with and without case folding. Other tests cover TProcessInfo's derived names,
 * TOneProcessTemplate's per-field patterns and path lists, and TProcessTemplate loading from XML.
 * FindApplication and TApplicationFinder must choose the first fitting template in list order. The
 * last tests check that Assign, CopyTemplates and InitFromAppState leave copies independent of
 * their sources.
 */
#include <functional>
#include <string>

#include "tests/support/TestSupport.h"
#include "monitor/LicenseManagerData.h"
#include "monitor/ProcessInfo.h"
#include "monitor/ProcessTemplate.h"

using namespace qz;

namespace {

// The matching rule written out as the recursive walk it is defined by
// (ASCII only), to hold the matcher against.
bool Walk(const std::string& v, size_t i, const std::string& p, size_t j) {
    // A remaining pattern of exactly "*" fits whatever is left, even nothing. For "x" against
    // "**": the whole "**" isn't a lone star and the value isn't used up, so the first star
    // matches nothing and leaves "*", which fits.
    if (p.compare(j, std::string::npos, "*") == 0) return true;
    // Once the value is used up, only an empty pattern fits, which is why "" doesn't fit "**".
    if (i == v.size()) return j == p.size();
    // A star either matches nothing or takes one more character and stays in place.
    if (j < p.size() && p[j] == '*') return Walk(v, i, p, j + 1) || Walk(v, i + 1, p, j);
    // '?' takes exactly one character, and here that is one byte.
    if (j < p.size() && p[j] == '?') return Walk(v, i + 1, p, j + 1);
    // Literals compare as bytes with their case kept. The generated values and patterns use only
    // lowercase a and b, so this never departs from the matcher's folding.
    return j < p.size() && v[i] == p[j] && Walk(v, i + 1, p, j + 1);
}

TProcessInfo Process(const std::string& path, const std::string& name = "", const std::string& company = "",
                     const std::string& version = "") {
    // Only the given fields are set; the rest stay empty, which the templates treat as an image
    // without version data.
    TProcessInfo p;
    p.FProcessPath = path;
    p.FName = name;
    p.FCompanyName = company;
    p.FVersion = version;
    return p;
}

pugi::xml_node Parse(pugi::xml_document& doc, const char* text) {
    // The returned node belongs to doc, so the caller must keep doc alive while using it.
    EXPECT_TRUE(doc.load_string(text));
    return doc.document_element();
}

std::unique_ptr<TProcessTemplate> Load(const char* text, bool strict = true) {
    // doc is destroyed when Load returns, yet the template is used afterwards.
    pugi::xml_document doc;
    auto t = std::make_unique<TProcessTemplate>();
    t->LoadFromXML(Parse(doc, text), strict);
    return t;
}

}  // namespace

TEST(WildcardMatch, Cases) {
    struct Case {
        const char* value;
        const char* pattern;
        bool fits;
    };
    // Matching folds letter case, non-ASCII letters included, and '?' takes one character however
    // many bytes it has. "abcbd" fits "a*b?" with the star taking "bc" and '?' taking the "d".
    // "a*bc" fails because the value doesn't end in "bc".
    const Case cases[] = {
        {"", "*", true},
        {"", "**", false},  // only a lone "*" fits a used-up value
        {"x", "**", true},
        {"a", "a**", false},
        {"ab", "a**", true},
        {"", "", true},
        {"a", "", false},
        {"", "?", false},
        {"ab", "?", false},
        {"ab", "??", true},
        {"C:\\Program Files\\Vendor\\App.exe", "c:\\program files\\*\\app.exe", true},
        {"C:\\Program Files\\Vendor\\App.exe", "c:\\program files\\*\\app.ex", false},
        {"C:\\Windows\\notepad.exe", "*notepad.exe", true},
        {"C:\\Windows\\notepad.exe", "*\\note?ad.*", true},
        {"C:\\Windows\\notepad.exe", "*\\note??ad.*", false},
        {"abc", "a*c*", true},
        {"abcbd", "a*b?", true},
        {"abcbd", "a*bc", false},
        {"a*b", "a*b", true},   // "*" in a value is an ordinary character
        {"a?b", "a?b", true},
        {"ÄPFEL.EXE", "äpfel.exe", true},  // letter case of non-ASCII letters too
        {"ΣΟΦΙΑ", "σοφια", true},
        {"ПРОГРАММА", "программа", true},
        {"é", "?", true},  // one character, two bytes
        {"é", "??", false},
        {"e", "é", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.value, c.pattern), c.fits) << "'" << c.value << "' ~ '" << c.pattern << "'";
}

TEST(WildcardMatch, AgreesWithTheRecursiveRuleOnEveryShortPattern) {
    // Every pattern over {a, b, *, ?} up to five characters against every
    // value over {a, b} up to five.
    std::vector<std::string> patterns{""}, values{""};
    // Each shorter string gets every one-character extension appended, and the loop stops at the
    // first five-character string. That gives 1 + 4 + 16 + 64 + 256 + 1024 = 1365 patterns; the
    // values over two letters number 63.
    for (size_t k = 0; k < patterns.size() && patterns[k].size() < 5; ++k)
        for (char c : {'a', 'b', '*', '?'}) patterns.push_back(patterns[k] + c);
    for (size_t k = 0; k < values.size() && values[k].size() < 5; ++k)
        for (char c : {'a', 'b'}) values.push_back(values[k] + c);
    int mismatches = 0;
    // At most nine mismatches are reported one by one, but the final check counts them all.
    for (const auto& p : patterns)
        for (const auto& v : values)
            if (WildcardMatch(v, p) != Walk(v, 0, p, 0) && ++mismatches < 10)
                ADD_FAILURE() << "'" << v << "' ~ '" << p << "'";
    EXPECT_EQ(mismatches, 0);
}

TEST(WildcardMatch, LongAndHostileInputs) {
    // Longer than the 255 characters a fixed buffer would hold: matched in full.
    const std::string deep = "C:\\" + std::string(300, 'd') + "\\tool.exe";
    EXPECT_TRUE(WildcardMatch(deep, "c:\\*\\tool.exe"));
    EXPECT_FALSE(WildcardMatch(deep, "c:\\*\\tool.ex"));
    // The 300 d's fit, but the value then has "\" where the pattern wants "x".
    EXPECT_FALSE(WildcardMatch(deep, "c:\\" + std::string(300, 'd') + "x*"));
    // Many stars against a long near-miss ends at once instead of backtracking
    // exponentially; a value of 100000 characters doesn't exhaust the stack.
    EXPECT_FALSE(WildcardMatch(std::string(200, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
    // The last three characters, "aab", fit "a?b", and the star takes the rest.
    EXPECT_TRUE(WildcardMatch(std::string(100000, 'a') + "b", "*a?b"));
    // Bytes that aren't UTF-8 still compare, each to itself only.
    EXPECT_TRUE(WildcardMatch("a\xff" "b", "a?b"));
    EXPECT_FALSE(WildcardMatch("\xc0", "\xe0"));
}

// Where the file system keeps letter case (Linux), "/opt/Lab/tool" and
// "/opt/lab/tool" are two programs: a path pattern folded there would meter
// the wrong one. Names, makers and versions still compare without case.
TEST(WildcardPattern, CaseCountsWhereThePatternKeepsIt) {
    const struct {
        const char* value;
        const char* pattern;
        bool folded, kept;
    } cases[] = {
        {"/opt/Lab/tool", "/opt/lab/tool", true, false},
        {"/opt/Lab/tool", "/opt/Lab/*", true, true},
        {"/opt/Lab/tool", "*/LAB/*", true, false},
        {"/usr/bin/\xd0\x9f\xd0\xb8", "/usr/bin/\xd0\xbf\xd0\xb8", true, false},  // Cyrillic capital and small pe
        {"/usr/bin/tool", "/usr/bin/t??l", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TWildcardPattern(c.pattern).Matches(LowerCaseChars(c.value)), c.folded) << c.value << " " << c.pattern;
        EXPECT_EQ(TWildcardPattern(c.pattern, false).Matches(LowerCaseChars(c.value, false)), c.kept)
            << c.value << " " << c.pattern;
    }
}

TEST(ProcessInfo, ShortAndBeautifulNames) {
    struct Case {
        const char* path;
        const char* name;
        const char* shortName;
        const char* beautiful;
    };
    // ShortName is the last path part without its last extension, and "/" separates parts too; a
    // part with no extension gives "". BeautifulName takes the name when there is one and
    // ShortName otherwise. So "Calc.Pro.exe" gives "Calc.Pro", and "make" with no name gives "".
    const Case cases[] = {
        {"C:\\Apps\\Calc.Pro.exe", "", "Calc.Pro", "Calc.Pro"},
        {"C:\\Tools\\make", "", "", ""},
        {"C:\\Tools\\make", "GNU Make", "", "GNU Make"},
        {"D:/bin/run.exe", "Runner", "run", "Runner"},
    };
    for (const Case& c : cases) {
        const TProcessInfo p = Process(c.path, c.name);
        EXPECT_EQ(p.ShortName(), c.shortName) << c.path;
        EXPECT_EQ(p.BeautifulName(), c.beautiful) << c.path;
    }
}

TEST(OneProcessTemplate, NewAlternativeFitsEveryProcessAndNewTemplateNone) {
    const TProcessInfo anything = Process("C:\\x\\y.exe", "Y", "Maker", "1.0");
    const TProcessInfo bare = Process("");
    // A fresh alternative fits every process, even one with an empty path, while a template with
    // no alternatives fits none.
    EXPECT_TRUE(TOneProcessTemplate().FitsProcess(anything));
    EXPECT_TRUE(TOneProcessTemplate().FitsProcess(bare));
    EXPECT_FALSE(TProcessTemplate().FitsProcess(anything));
}

TEST(OneProcessTemplate, EachPatternTestsItsOwnField) {
    TOneProcessTemplate t;
    t.SetPathTemplate("*\\word.exe");
    t.SetNameTemplate("word*");
    t.SetCompanyTemplate("contoso*");
    t.SetVersionTemplate("16.*");
    const TProcessInfo fits = Process("C:\\Office\\WORD.EXE", "Word Processor", "Contoso Ltd", "16.0.1");
    // Every field must fit its own pattern, with case folded: "WORD.EXE" fits "*\word.exe", and
    // the company fits its lowercase pattern.
    EXPECT_TRUE(t.FitsProcess(fits));
    struct Case {
        const char* what;
        TProcessInfo p;
    };
    const Case misses[] = {
        {"path", Process("C:\\Office\\excel.exe", "Word Processor", "Contoso Ltd", "16.0.1")},
        {"name", Process("C:\\Office\\WORD.EXE", "Excel", "Contoso Ltd", "16.0.1")},
        {"company", Process("C:\\Office\\WORD.EXE", "Word Processor", "Other", "16.0.1")},
        {"version", Process("C:\\Office\\WORD.EXE", "Word Processor", "Contoso Ltd", "15.0")},
        // The name pattern sees the file description, not the display name
        // made from the path: an image without version data has none.
        {"no version data", Process("C:\\Office\\word.exe")},
    };
    for (const Case& c : misses) EXPECT_FALSE(t.FitsProcess(c.p)) << c.what;

    TOneProcessTemplate empty;
    // With the other patterns left at their defaults, an empty name pattern fits only a process
    // whose name is empty.
    empty.SetNameTemplate("");
    EXPECT_TRUE(empty.FitsProcess(Process("C:\\Office\\word.exe")));
    EXPECT_FALSE(empty.FitsProcess(fits));
}

TEST(OneProcessTemplate, PathListSplitsAtEverySeparator) {
    TOneProcessTemplate t;
    // The path pattern is split at ';' into a list, and any one item that fits is enough. An empty
    // path fits none of these items.
    t.SetPathTemplate("c:\\a\\*.exe;c:\\b\\*.exe");
    EXPECT_TRUE(t.FitsProcess(Process("C:\\A\\one.exe")));
    EXPECT_TRUE(t.FitsProcess(Process("C:\\B\\two.exe")));
    EXPECT_FALSE(t.FitsProcess(Process("C:\\C\\three.exe")));
    EXPECT_FALSE(t.FitsProcess(Process("")));

    // A trailing separator leaves an empty item, which fits only an empty path;
    // blanks belong to the items.
    t.SetPathTemplate("c:\\a\\*.exe; c:\\b\\*.exe;");
    ASSERT_TRUE(t.PathList());
    EXPECT_EQ(*t.PathList(), (std::vector<std::string>{"c:\\a\\*.exe", " c:\\b\\*.exe", ""}));
    EXPECT_TRUE(t.FitsProcess(Process("")));
    EXPECT_FALSE(t.FitsProcess(Process("C:\\B\\two.exe")));

    // Back to a single pattern: the old list no longer counts.
    t.SetPathTemplate("c:\\b\\*");
    EXPECT_TRUE(t.FitsProcess(Process("C:\\B\\two.exe")));
    EXPECT_FALSE(t.FitsProcess(Process("C:\\A\\one.exe")));
}

TEST(ProcessTemplateXml, AppChildrenAreAlternatives) {
    // The two app children become the alternatives. The note and the direct path child add no
    // third one, so notepad fits nothing.
    auto t = Load(
        "<application id='42'>"
        "<app><path>*\\calc.exe</path><company>*</company><version>*</version><name>*</name></app>"
        "<note>ignored</note>"
        "<app><path>*\\calc64.exe</path><company>*</company><version>*</version><name>*</name></app>"
        "<path>*</path>"
        "</application>");
    EXPECT_EQ(t->Id(), 42);
    ASSERT_EQ(t->SimpleProcessTemplates().size(), 2u);
    EXPECT_TRUE(t->FitsProcess(Process("C:\\Windows\\calc.exe")));
    EXPECT_TRUE(t->FitsProcess(Process("C:\\Windows\\calc64.exe")));
    EXPECT_FALSE(t->FitsProcess(Process("C:\\Windows\\notepad.exe")));
}

TEST(ProcessTemplateXml, WithoutAppTheElementItselfIsTheOnlyAlternative) {
    // The root's own name doesn't matter, and its direct children form the one alternative. Text
    // is kept as written, and CDATA joins the text around it.
    auto t = Load(
        "<anything id='-7'><path> c:\\x\\* </path><company></company><version>1.?</version>"
        "<name>Tool <![CDATA[&]]> Co</name></anything>");
    EXPECT_EQ(t->Id(), -7);
    ASSERT_EQ(t->SimpleProcessTemplates().size(), 1u);
    const auto& one = *t->SimpleProcessTemplates()[0];
    EXPECT_EQ(one.PathTemplate(), " c:\\x\\* ");  // no trimming
    EXPECT_EQ(one.CompanyTemplate(), "");
    EXPECT_EQ(one.VersionTemplate(), "1.?");
    EXPECT_EQ(one.NameTemplate(), "Tool & Co");
    // ToString right-aligns the id in six columns and ends with "\n\r".
    EXPECT_EQ(t->ToString(), "    -7 Tool & Co  c:\\x\\*  1.? \n\r");
}

TEST(ProcessTemplateXml, MissingPieces) {
    const char* noVersion = "<application id='3'><path>*</path><company>*</company><name>*</name></application>";
    // Strict loading throws on a missing version. Lenient loading gives an empty version pattern,
    // which fits only a process with no version.
    EXPECT_THROW(Load(noVersion), EAbsentElement);
    auto lenient = Load(noVersion, false);
    ASSERT_EQ(lenient->SimpleProcessTemplates().size(), 1u);
    EXPECT_EQ(lenient->SimpleProcessTemplates()[0]->VersionTemplate(), "");
    EXPECT_TRUE(lenient->FitsProcess(Process("C:\\a.exe")));
    EXPECT_FALSE(lenient->FitsProcess(Process("C:\\a.exe", "", "", "1.0")));

    // The id is a conversion, not an absent element.
    const char* full = "<path>*</path><company>*</company><version>*</version><name>*</name>";
    // Each id form must throw std::invalid_argument rather than load or throw EAbsentElement. The
    // forms are missing, empty, non-numeric, hex, with a trailing blank, and one past the largest
    // int32_t.
    for (const std::string id : {"", "id=''", "id='x1'", "id='0x10'", "id='12 '", "id='2147483648'"}) {
        const std::string text = "<application " + id + ">" + full + "</application>";
        try {
            Load(text.c_str());
            ADD_FAILURE() << id;
        } catch (const EAbsentElement&) {
            ADD_FAILURE() << id;
        } catch (const std::invalid_argument&) {
        }
    }
}

TEST(ProcessTemplateXml, LoadingReplacesEarlierAlternatives) {
    pugi::xml_document doc;
    TProcessTemplate t;
    // Two empty alternatives exist before loading. Afterwards only the loaded one remains, so "y"
    // doesn't fit path "x".
    t.AddSimpleTemplate();
    t.AddSimpleTemplate();
    t.LoadFromXML(Parse(doc, "<a id='5'><path>x</path><company>*</company><version>*</version><name>*</name></a>"));
    EXPECT_EQ(t.SimpleProcessTemplates().size(), 1u);
    EXPECT_FALSE(t.FitsProcess(Process("y")));
}

TEST(ProcessTemplate, FirstFittingTemplateIsTheApplication) {
    TProcessTemplateList list;
    // "C:\tool.exe" fits both 2 and 3; 2 comes first, so it wins. A .txt file fits none, and the
    // result is null.
    for (auto [id, path] : {std::pair{1, "*\\other.exe"}, std::pair{2, "*\\tool.exe"}, std::pair{3, "*.exe"}}) {
        auto t = std::make_unique<TProcessTemplate>();
        t->SetId(id);
        t->AddSimpleTemplate().SetPathTemplate(path);
        list.push_back(std::move(t));
    }
    ASSERT_NE(FindApplication(list, Process("C:\\tool.exe")), nullptr);
    EXPECT_EQ(FindApplication(list, Process("C:\\tool.exe"))->Id(), 2);
    EXPECT_EQ(FindApplication(list, Process("C:\\any.exe"))->Id(), 3);
    EXPECT_EQ(FindApplication(list, Process("C:\\readme.txt")), nullptr);
}

// The finder passes over alternatives by a few characters at each end of the
// path: it must find exactly what trying every template finds.
TEST(ApplicationFinder, FindsWhatTryingEveryTemplateFinds) {
    const auto listOf = [](const std::vector<std::string>& paths) {
        TProcessTemplateList list;
        // Ids start at 1 and follow the order of the paths.
        int id = 0;
        for (const auto& path : paths) {
            auto t = std::make_unique<TProcessTemplate>();
            t->SetId(++id);
            t->AddSimpleTemplate().SetPathTemplate(path);
            list.push_back(std::move(t));
        }
        return list;
    };
    std::vector<std::pair<std::string, std::string>> cases;  // value, pattern
    // Every pattern over {a, b, *, ?} up to four characters against every value over {a, b} up to five.
    std::vector<std::string> patterns{""}, values{""};
    // Patterns go up to four characters: 1 + 4 + 16 + 64 + 256 = 341 patterns against the 63
    // values.
    for (size_t k = 0; k < patterns.size() && patterns[k].size() < 4; ++k)
        for (char c : {'a', 'b', '*', '?'}) patterns.push_back(patterns[k] + c);
    for (size_t k = 0; k < values.size() && values[k].size() < 5; ++k)
        for (char c : {'a', 'b'}) values.push_back(values[k] + c);
    for (const auto& p : patterns)
        for (const auto& v : values) cases.emplace_back(v, p);
    // Ends longer than the eight characters the finder looks at, short values,
    // letters whose low bytes collide, path lists.
    for (auto [v, p] : std::vector<std::pair<std::string, std::string>>{
             {"C:\\Program Files\\Vendor1\\bin\\App1.exe", "c:\\program files\\vendor1\\*\\app1.exe"},
             {"C:\\Program Files\\Vendor1\\App1.exe", "c:\\program files\\vendor1\\*\\app1.exe"},
             {"C:\\Program Files\\Vendor2\\bin\\App1.exe", "c:\\program files\\vendor1\\*\\app1.exe"},
             {"D:\\x\\TOOL1Z.EXE", "*\\tool1?.exe"},
             {"D:\\x\\tool1.exe", "*\\tool1?.exe"},
             {"C:\\WINDOWS\\NOTEPAD.EXE", "c:\\windows\\notepad.exe"},
             {"C:\\WINDOWS\\NOTEPAD.EXE2", "c:\\windows\\notepad.exe"},
             {"abcdefghijkl", "????????????"},
             {"abcdefghijk", "????????????"},
             {"C:\\\xC5\xA0" "ABLONA.EXE", "*\\\xC5\xA1" "ablona.exe"},
             {"C:\\\xC5\xA1" "blona.exe", "*\\ablona.exe"},
             {"C:\\\xC5\xA1" "blona.exe", "*\\\xC5\xA1" "blona.exe"},
             {"X:\\B.EXE", "c:\\a\\*;*\\b.exe"},
             {"X:\\C.EXE", "c:\\a\\*;*\\b.exe"},
             {"abcdefghi-abcdefghi", "abcdefghi*abcdefghi"},
             {"abcdefghiabcdefghi", "abcdefghi*?abcdefghi"},
             {"\xFF", "*"},
         })
        cases.emplace_back(v, p);
    int mismatches = 0;
    // Each case builds a one-template list, so Find must return that template exactly when
    // FitsProcess says it fits the same subject.
    for (const auto& [v, p] : cases) {
        const TProcessTemplateList list = listOf({p});
        const TMatchSubject subject(Process(v));
        const bool fits = list[0]->FitsProcess(subject);
        if ((TApplicationFinder(list).Find(subject) != nullptr) != fits && ++mismatches < 10)
            ADD_FAILURE() << "'" << v << "' ~ '" << p << "'";
    }
    EXPECT_EQ(mismatches, 0);
    // Among several, the first in list order that fits, past one whose ends pass but that doesn't fit.
    const TProcessTemplateList list = listOf({"c:\\a\\*\\x.exe", "c:\\*\\x.exe", "*.exe", "c:\\*"});
    const TApplicationFinder finder(list);
    const auto idOf = [&](const std::string& path) {
        const TProcessTemplate* t = finder.Find(TMatchSubject(Process(path)));
        return t ? t->Id() : 0;
    };
    EXPECT_EQ(idOf("C:\\A\\x.exe"), 2);
    EXPECT_EQ(idOf("C:\\A\\b\\X.EXE"), 1);
    EXPECT_EQ(idOf("D:\\y.exe"), 3);
    EXPECT_EQ(idOf("C:\\readme.txt"), 4);
    EXPECT_EQ(idOf("D:\\readme.txt"), 0);
}

TEST(ProcessTemplate, CopiesAreIndependent) {
    TProcessTemplate original;
    original.SetId(9);
    original.AddSimpleTemplate().SetPathTemplate("c:\\a\\*;c:\\b\\*");
    TProcessTemplateList list;
    list.push_back(std::make_unique<TProcessTemplate>());
    // Assign copies the template into the list entry, and CopyTemplates copies that entry again.
    // Both copies must keep id 9 and the path list after the source gets id 10 and new XML.
    list[0]->Assign(original);
    auto copies = CopyTemplates(list);

    original.SetId(10);
    // Loading new content into the source leaves the copy alone.
    pugi::xml_document doc;
    original.LoadFromXML(Parse(doc, "<a id='11'><path>z</path><company>*</company><version>*</version><name>*</name></a>"));
    for (const auto* t : {list[0].get(), copies[0].get()}) {
        EXPECT_EQ(t->Id(), 9);
        EXPECT_TRUE(t->FitsProcess(Process("C:\\B\\x.exe")));
        ASSERT_TRUE(t->SimpleProcessTemplates()[0]->PathList());
    }
}

TEST(LicenseManagerData, InitFromAppStateTakesCopiesInOrder) {
    TProcessTemplateList cache;
    for (int id : {4, 2, 8}) {
        cache.push_back(std::make_unique<TProcessTemplate>());
        cache.back()->SetId(id);
        cache.back()->AddSimpleTemplate();
    }
    TLicenseManagerData data;
    data.SetObservedApps(CopyTemplates(cache));
    // The observed list already holds three copies. InitFromAppState replaces them with copies of
    // the cache in its order (4, 2, 8), so the count stays three, clearing the cache changes
    // nothing, and the running list stays empty.
    data.InitFromAppState(cache);  // replaces, doesn't add
    cache.clear();                 // the session's lists outlive the cache's content
    auto observed = data.ObservedAppsCopy();
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(observed[0]->Id(), 4);
    EXPECT_EQ(observed[2]->Id(), 8);
    // The middle copy keeps its fresh alternative, which fits any process.
    EXPECT_TRUE(observed[1]->FitsProcess(Process("C:\\a.exe")));
    EXPECT_TRUE(data.RunningAppsCopy().empty());
}
