/*
 * Holds the vocabulary that query words are matched against, as function-local statics handed out
 * by const reference. Single words are keys of maps and sets, while phrases are lists of words in
 * typed order. The same word may stand in several tables with different meanings, so a match in
 * one table does not settle how a word is to be read. Keys must be written the way
 * SearchQueryParser::normalized() leaves a word, or they can never match.
 */
#include "query/Vocabulary.h"

namespace DiskScanKit::QueryVocabulary {

namespace {
// Turns rows of one value with many words into a map from each word to its value. A word listed in
// two rows keeps the first row's value, because emplace does not overwrite. Callers name Value
// themselves, as it cannot be deduced from nested braces.
template <typename Value>
WordMap<Value> mapping(std::initializer_list<std::pair<Value, Words>> rows) {
  WordMap<Value> map;
  for (const auto& [value, words] : rows) {
    for (const auto& word : words) map.emplace(word, value);
  }
  return map;
}
}  // namespace

// A vector, so callers see the rules in this fixed order.
const std::vector<SearchQueryParser::Rule>& rules() {
  using Rule = SearchQueryParser::Rule;
  static const std::vector<Rule> table = {Rule::size, Rule::age, Rule::source, Rule::kind, Rule::sort};
  return table;
}

// "image" alone means images here, but after "disk" it belongs to twoWordKinds(). The pair has to
// be tried before the single word, or "disk image" would be read as a picture.
const WordMap<SearchKind>& kindWords() {
  static const auto table = mapping<SearchKind>({
      {SearchKind::files, {"file", "files"}},
      {SearchKind::folders, {"folder", "folders"}},
      {SearchKind::documents, {"document", "documents", "doc", "docs"}},
      {SearchKind::pdfs, {"pdf", "pdfs"}},
      {SearchKind::images, {"image", "images", "photo", "photos", "picture", "pictures"}},
      {SearchKind::screenshots, {"screenshot", "screenshots"}},
      {SearchKind::videos, {"video", "videos", "movie", "movies", "clip", "clips"}},
      {SearchKind::audio, {"music", "song", "songs", "audio"}},
      {SearchKind::archives, {"archive", "archives"}},
      {SearchKind::zips, {"zip", "zips"}},
      {SearchKind::dmgs, {"dmg", "dmgs"}},
      {SearchKind::installers, {"installer", "installers"}},
      {SearchKind::pkgs, {"pkg", "pkgs"}},
      {SearchKind::applications, {"app", "apps", "application", "applications"}},
  });
  return table;
}

// `second` holds singular and plural. "screen shot" gives the same kind as the single word
// "screenshot", while screen recordings have no single word in kindWords().
const std::vector<TwoWordKind>& twoWordKinds() {
  static const std::vector<TwoWordKind> table = {
      {"disk", {"image", "images"}, SearchKind::diskImages},
      {"screen", {"shot", "shots"}, SearchKind::screenshots},
      {"screen", {"recording", "recordings"}, SearchKind::screenRecordings},
  };
  return table;
}

// Factors in bytes. The "kb" family is decimal and the "kib" family binary: 5 "mb" is 5,000,000
// bytes, 5 "mib" is 5,242,880.
const WordMap<double>& sizeUnits() {
  static const auto table = mapping<double>({
      {1.0, {"b", "byte", "bytes"}},
      {1e3, {"kb", "kbs", "kilobyte", "kilobytes"}},
      {1e6, {"mb", "mbs", "megabyte", "megabytes", "meg", "megs"}},
      {1e9, {"gb", "gbs", "gigabyte", "gigabytes", "gig", "gigs"}},
      {1e12, {"tb", "tbs", "terabyte", "terabytes"}},
      {1024.0, {"kib"}},
      {1048576.0, {"mib"}},
      {1073741824.0, {"gib"}},
      {1099511627776.0, {"tib"}},
  });
  return table;
}

// Single letters are kept out of sizeUnits(), so a lookup there does not accept them. They are
// decimal too: "k" is 1000.
const WordMap<double>& shortUnits() {
  static const WordMap<double> table = {{"k", 1e3}, {"m", 1e6}, {"g", 1e9}, {"t", 1e12}};
  return table;
}

// Phrases that stand before a size. Strictness is not kept: "over", "at least", ">" and ">=" all
// give a lower bound. "bigger than" stands before "bigger", so a search from the top meets the
// longer phrase first and leaves no stray "than".
const std::vector<Comparator>& sizeComparators() {
  static const std::vector<Comparator> table = {
      {{"more", "than"}, Bound::lower},    {{"greater", "than"}, Bound::lower}, {{"bigger", "than"}, Bound::lower},
      {{"larger", "than"}, Bound::lower},  {{"at", "least"}, Bound::lower},     {{"less", "than"}, Bound::upper},
      {{"smaller", "than"}, Bound::upper}, {{"at", "most"}, Bound::upper},      {{"up", "to"}, Bound::upper},
      {{"over"}, Bound::lower},            {{"above"}, Bound::lower},           {{"bigger"}, Bound::lower},
      {{"larger"}, Bound::lower},          {{">"}, Bound::lower},               {{">="}, Bound::lower},
      {{"\u2265"}, Bound::lower},          {{"under"}, Bound::upper},           {{"below"}, Bound::upper},
      {{"smaller"}, Bound::upper},         {{"<"}, Bound::upper},               {{"<="}, Bound::upper},
      {{"\u2264"}, Bound::upper},
  };
  return table;
}

// Phrases that follow a size, as in "100 mb or more". They lean on "or" and "and", which filler()
// also lists, so filler must not be removed before these are matched.
const std::vector<Comparator>& sizeSuffixes() {
  static const std::vector<Comparator> table = {
      {{"or", "more"}, Bound::lower},     {{"or", "larger"}, Bound::lower},  {{"or", "bigger"}, Bound::lower},
      {{"or", "over"}, Bound::lower},     {{"or", "above"}, Bound::lower},   {{"and", "up"}, Bound::lower},
      {{"and", "over"}, Bound::lower},    {{"and", "above"}, Bound::lower},  {{"plus"}, Bound::lower},
      {{"or", "less"}, Bound::upper},     {{"or", "smaller"}, Bound::upper}, {{"or", "under"}, Bound::upper},
      {{"or", "below"}, Bound::upper},    {{"and", "under"}, Bound::upper},  {{"and", "below"}, Bound::upper},
      {{"and", "smaller"}, Bound::upper},
  };
  return table;
}

// True means older than the span, false means younger. As with sizes, "at least" and "more than"
// are not told apart.
const std::vector<AgeComparator>& ageComparators() {
  static const std::vector<AgeComparator> table = {
      {{"more", "than"}, true}, {{"greater", "than"}, true}, {{"at", "least"}, true}, {{"over"}, true},
      {{"less", "than"}, false}, {{"at", "most"}, false},    {{"under"}, false},
  };
  return table;
}

// Abbreviations are listed without a full stop, since normalized() removes it: "yrs." arrives as
// "yrs".
const WordMap<AgeUnit>& timeUnits() {
  static const auto table = mapping<AgeUnit>({
      {AgeUnit::days, {"day", "days"}},
      {AgeUnit::weeks, {"week", "weeks", "wk", "wks"}},
      {AgeUnit::months, {"month", "months", "mo", "mos", "mth", "mths"}},
      {AgeUnit::years, {"year", "years", "yr", "yrs"}},
  });
  return table;
}

// Full singular words only, with the same values as in timeUnits(): neither "days" nor "wk" is
// found here.
const WordMap<AgeUnit>& singularTimeUnits() {
  static const WordMap<AgeUnit> table = {
      {"day", AgeUnit::days}, {"week", AgeUnit::weeks}, {"month", AgeUnit::months}, {"year", AgeUnit::years}};
  return table;
}

// Adds one-letter units to a copy, so timeUnits() itself does not accept them. "m" is not among
// them; shortUnits() has it as a million bytes.
const WordMap<AgeUnit>& gluedTimeUnits() {
  static const auto table = [] {
    auto units = timeUnits();
    units.emplace("d", AgeUnit::days);
    units.emplace("w", AgeUnit::weeks);
    units.emplace("y", AgeUnit::years);
    return units;
  }();
  return table;
}

// "a" and "an" count as one, so "a week" and "one week" give the same number. Both are also in
// filler().
const WordMap<std::int64_t>& countWords() {
  static const WordMap<std::int64_t> table = {
      {"a", 1},    {"an", 1},    {"one", 1},   {"two", 2},   {"three", 3},  {"four", 4},    {"five", 5},
      {"six", 6},  {"seven", 7}, {"eight", 8}, {"nine", 9},  {"ten", 10},   {"eleven", 11}, {"twelve", 12},
  };
  return table;
}

// Months count from 1, not 0 as in the C library's tm_mon.
const WordMap<std::int64_t>& months() {
  static const auto table = mapping<std::int64_t>({
      {1, {"january", "jan"}},
      {2, {"february", "feb"}},
      {3, {"march", "mar"}},
      {4, {"april", "apr"}},
      {5, {"may"}},
      {6, {"june", "jun"}},
      {7, {"july", "jul"}},
      {8, {"august", "aug"}},
      {9, {"september", "sep", "sept"}},
      {10, {"october", "oct"}},
      {11, {"november", "nov"}},
      {12, {"december", "dec"}},
  });
  return table;
}

// "downloaded" also opens phrases in sourceLeads() and stands in downloadWords(), so the words
// around it decide its reading.
const WordSet& verbs() {
  static const WordSet table = {"changed", "modified", "edited", "updated",
                                "touched", "saved",    "created", "downloaded"};
  return table;
}

// Verbs that carry their own negation, with no word from negations() needed.
const WordSet& unVerbs() {
  static const WordSet table = {"unchanged", "untouched", "unmodified", "unedited"};
  return table;
}

// Contractions are listed with and without the apostrophe. The straight one is enough, since
// normalized() turns the curly one into it.
const WordSet& negations() {
  static const WordSet table = {"not", "haven't", "hasn't", "havent", "hasnt", "wasn't", "weren't", "wasnt", "werent"};
  return table;
}

// "from" is also a lead in sourceLeads(), so what follows it has to tell a date from a place.
const WordSet& datePrepositions() {
  static const WordSet table = {"in", "from", "during"};
  return table;
}

// The one-word leads "from" and "via" also end longer leads here, such as "downloaded from".
const std::vector<Words>& sourceLeads() {
  static const std::vector<Words> table = {
      {"downloaded", "from"}, {"downloaded", "via"}, {"sent", "on"},       {"sent", "via"}, {"sent", "from"},
      {"received", "on"},     {"received", "via"},   {"received", "from"}, {"from"},        {"via"},
  };
  return table;
}

// Several spellings lead to one display name, which must also be listed in
// SearchQueryParser::sourceNames(). "drive" alone is an entry too, so "one drive" has to be
// matched as a pair before its second word is looked up, or it would name another service.
const std::vector<Source>& sources() {
  static const std::vector<Source> table = {
      {{"google", "drive"}, "Google Drive"},
      {{"google", "mail"}, "Gmail"},
      {{"chat", "gpt"}, "ChatGPT"},
      {{"microsoft", "teams"}, "Microsoft Teams"},
      {{"ms", "teams"}, "Microsoft Teams"},
      {{"whats", "app"}, "WhatsApp"},
      {{"we", "transfer"}, "WeTransfer"},
      {{"one", "drive"}, "OneDrive"},
      {{"air", "drop"}, "AirDrop"},
      {{"git", "hub"}, "GitHub"},
      {{"gmail"}, "Gmail"},
      {{"outlook"}, "Outlook"},
      {{"hotmail"}, "Outlook"},
      {{"drive"}, "Google Drive"},
      {{"gdrive"}, "Google Drive"},
      {{"icloud"}, "iCloud"},
      {{"onedrive"}, "OneDrive"},
      {{"dropbox"}, "Dropbox"},
      {{"wetransfer"}, "WeTransfer"},
      {{"airdrop"}, "AirDrop"},
      {{"slack"}, "Slack"},
      {{"whatsapp"}, "WhatsApp"},
      {{"telegram"}, "Telegram"},
      {{"discord"}, "Discord"},
      {{"teams"}, "Microsoft Teams"},
      {{"zoom"}, "Zoom"},
      {{"chatgpt"}, "ChatGPT"},
      {{"claude"}, "Claude"},
      {{"github"}, "GitHub"},
      {{"notion"}, "Notion"},
      {{"figma"}, "Figma"},
      {{"canva"}, "Canva"},
      {{"twitter"}, "X"},
      {{"x"}, "X"},
      {{"apple"}, "Apple"},
  };
  return table;
}

// Every word here is also a one-word entry of sources(). Two-word names are not listed.
const WordSet& doubtfulPlaces() {
  static const WordSet table = {"drive", "apple", "claude", "x", "teams", "zoom", "notion", "figma", "canva"};
  return table;
}

const WordSet& downloadWords() {
  static const WordSet table = {"download", "downloads", "downloaded", "attachment", "attachments"};
  return table;
}

// "bigger", "larger" and "smaller" are also one-word comparators in sizeComparators(), where they
// give a bound instead of an order.
const WordMap<FileQuery::Sort>& sortWords() {
  static const auto table = mapping<FileQuery::Sort>({
      {FileQuery::Sort::largestFirst, {"largest", "biggest", "big", "large", "huge", "bigger", "larger"}},
      {FileQuery::Sort::smallestFirst, {"smallest", "small", "tiny", "smaller"}},
  });
  return table;
}

// Some of these words carry meaning elsewhere: "to" in "up to", "or" in "or more", "a" as a count
// of one. They are empty only once those phrases have been tried.
const WordSet& filler() {
  static const WordSet table = {
      "show", "me",  "find", "search", "for",  "look", "looking", "list", "give", "get",  "all",  "my",  "the",
      "any",  "every", "of", "please", "that", "which", "are",    "is",   "were", "was",  "i",    "want", "need",
      "to",   "see", "and",  "or",     "with", "a",    "an",      "some", "just", "only", "can",  "you", "our",
  };
  return table;
}

// Not a subset of filler(): "from", "in", "on", "at", "by", "into" and "your" are only here.
const WordSet& nameFiller() {
  static const WordSet table = {"of", "my", "the", "a",  "an", "from", "and",  "or",  "with",
                                "for", "to", "in", "on", "at", "by",   "into", "our", "your"};
  return table;
}

const WordSet& sizeLeads() {
  static const WordSet table = {"size", "sized"};
  return table;
}

// Two-character signs come before the one-character signs they start with. Were ">" tried first on
// ">=100mb", "=100mb" would be left, which is no number.
const std::vector<std::pair<std::string, Bound>>& gluedSigns() {
  static const std::vector<std::pair<std::string, Bound>> table = {
      {">=", Bound::lower}, {"<=", Bound::upper}, {"\u2265", Bound::lower},
      {"\u2264", Bound::upper}, {">", Bound::lower}, {"<", Bound::upper},
  };
  return table;
}

// "-" matches only as a word of its own, as in "10 - 20 mb"; in "10-20" it is part of a longer
// token.
const WordSet& sizeRangeConnectors() {
  static const WordSet table = {"and", "to", "-"};
  return table;
}

// The flag reads as in AgeComparator: true for older.
const std::vector<std::pair<Words, bool>>& comparativePairs() {
  static const std::vector<std::pair<Words, bool>> table = {
      {{"older", "than"}, true}, {{"newer", "than"}, false}, {{"younger", "than"}, false}};
  return table;
}

// "was" and "were" are also in filler().
const WordSet& auxiliaries() {
  static const WordSet table = {"have", "has", "was", "were"};
  return table;
}

// The words of spanLeads() without "from".
const WordSet& negatedSpanLeads() {
  static const WordSet table = {"in", "for", "within", "over", "during"};
  return table;
}

// Both phrases also stand in ageComparators(), where they mean older.
const std::vector<Words>& negatedExcessWords() {
  static const std::vector<Words> table = {{"over"}, {"more", "than"}};
  return table;
}

// The words of datePrepositions() without "from".
const WordSet& negatedPeriodLeads() {
  static const WordSet table = {"in", "during"};
  return table;
}

const WordSet& spanLeads() {
  static const WordSet table = {"in", "within", "from", "during", "over", "for"};
  return table;
}

// "until", "till" and "through" share one value, kept apart from "before".
const WordMap<PeriodPreposition>& periodPrepositions() {
  static const WordMap<PeriodPreposition> table = {
      {"before", PeriodPreposition::before},  {"since", PeriodPreposition::since},
      {"after", PeriodPreposition::after},    {"until", PeriodPreposition::notAfter},
      {"till", PeriodPreposition::notAfter},  {"through", PeriodPreposition::notAfter},
  };
  return table;
}

// "until", "till" and "through" are also keys of periodPrepositions(), so a month before them
// makes the difference between a range and a limit.
const WordSet& monthRangeConnectors() {
  static const WordSet table = {"to", "until", "till", "through", "-"};
  return table;
}

// Has "and", which monthRangeConnectors() lacks, as in "between march and may".
const WordSet& betweenConnectors() {
  static const WordSet table = {"and", "to", "-"};
  return table;
}

// The same table, not a copy: a word added to monthRangeConnectors() appears here too.
const WordSet& rangeConnectors() { return monthRangeConnectors(); }

}  // namespace DiskScanKit::QueryVocabulary

namespace DiskScanKit {

// Every word here is also in filler(); a new one has to be added to both tables to keep that so.
const std::unordered_set<std::string>& SearchQueryParser::requestWords() {
  static const std::unordered_set<std::string> table = {"show", "find", "search", "look", "looking", "list", "give",
                                                        "get",  "me",   "please", "want", "need",    "see"};
  return table;
}

// Each display name once, exactly as spelled in sources(), but in an order of its own.
const std::vector<std::string>& SearchQueryParser::sourceNames() {
  static const std::vector<std::string> table = {
      "Gmail",    "Outlook",  "Google Drive", "iCloud",          "OneDrive", "Dropbox", "WeTransfer", "AirDrop",
      "Slack",    "WhatsApp", "Telegram",     "Discord",         "Microsoft Teams", "Zoom", "ChatGPT", "Claude",
      "GitHub",   "Notion",   "Figma",        "Canva",           "X",        "Apple",
  };
  return table;
}

}  // namespace DiskScanKit
