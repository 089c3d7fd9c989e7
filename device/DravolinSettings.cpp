/*
 * Saves the controller's configuration values as JSON, reads such a file back under strict checks,
 * and restores it to the device. DravolinSettingsItems gives the list of values that the other
 * steps share: the parser checks names, registers and ranges against it, and device readings are
 * matched to it by position. Parsing goes through a SAX reader that keeps each number's text, then
 * through checks on keys, entries and value combinations, and fills the result only when all of
 * them pass. A restore reads the device, writes just the differing values, reads each one back,
 * and saves only after a complete restore.
 */
#include "device/DravolinSettings.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "core/NumberEntry.h"
#include "device/CommandLine.h"
#include "device/DravolinNames.h"

// Written into each file and compared exactly on reading, so changing it makes existing files
// unreadable.
const char* const kDravolinSettingsFormat = "dravolin-m3-settings";

namespace {

using Json = nlohmann::ordered_json;

// The configuration values, by component name, in the map's order.
const char* const kSettingsTags[] = {"plcSpeeds_e1",    "plcSpeeds_e2",    "plcSpeeds_e3",   "plcSpeeds_e4",
                                     "plcCurrents_e1",  "plcCurrents_e2",  "plcCurrents_e3", "plcCurrents_e4",
                                     "plcStepMode_Spd", "plcStepMode_Conf"};

// The stepping mode is the top four bits of the configuration word, the same bits 12..15 that
// plcStepMode_Conf_bit12 covers.
constexpr uint32_t kStepModeShift = 12;

// Reads the JSON text into a document as nlohmann's parser does, and besides: refuses a key
// given twice in one object (the parser alone would keep the last), and keeps the text of every
// number as it was written, by its place ("/values/3/value"), so that numbers are checked by the
// one number rule like a number typed anywhere else.
// The document's destructor frees nested values through a vector; an allocation failure while
// freeing ends the program either way.
// NOLINTNEXTLINE(bugprone-exception-escape)
class TStrictReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json Root;
  // Filled for numbers only; a lookup for any other kind of value finds nothing.
  std::map<std::string, std::string> NumberTexts;
  // Stays empty until key() or parse_error() stops the reading; both then return false, which
  // makes sax_parse return false.
  std::string Error;

  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool v) { return Add(Json(v)); }
  bool number_integer(number_integer_t v) {
    // A negative integer; "-0" arrives here as 0 and keeps its sign in the text.
    return AddNumber(Json(v), v == 0 ? "-0" : std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) { return AddNumber(Json(v), std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& text) { return AddNumber(Json(v), text); }
  bool string(string_t& v) { return Add(Json(v)); }
  // Needed by the SAX interface; JSON text has no binary values.
  bool binary(binary_t&) { return Add(Json(nullptr)); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    // A key can only come inside an open object, so there is a level to look at. The set belongs
    // to that level, which lets separate entries of a list each have their own "name".
    Level& top = open_.back();
    if (!top.keys.insert(k).second) {
      Error = "the key '" + k + "' is given twice" + (Where().empty() ? "" : " in " + Where());
      return false;
    }
    top.key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann's message carries the byte where reading stopped.
    const std::string what = e.what();
    // Cuts the library's leading "[json.exception...]" tag, which spells parse_error with an
    // underscore and so does not match. A message without the phrase, such as a number overflow,
    // is kept whole.
    const size_t at = what.find("parse error");
    Error = "not valid JSON (truncated or damaged): " + (at == std::string::npos ? what : what.substr(at));
    return false;
  }

 private:
  // One level per object or array still being read. The pointer stays valid although the
  // containers may reallocate as they grow: a parent gets no new member while its child is open,
  // and the child is closed before the next one is added.
  struct Level {
    Json* value;
    std::string key;   // the key of the value being read, in an object
    size_t index = 0;  // the index of the value being read, in an array
    std::set<std::string> keys;
  };
  std::vector<Level> open_;

  // The place of the value being read: "/values/3/value".
  std::string Pointer() const {
    std::string p;
    // An array level contributes its index and an object level its current key, so the value of
    // the fourth entry gives "/values/3/value".
    for (const Level& l : open_) p += "/" + (l.value->is_array() ? std::to_string(l.index) : l.key);
    return p;
  }
  // The place of a key in words for a message: "entry 4 of \"values\"" (empty at the top).
  std::string Where() const {
    // The entry's own object is the third level, below the root object and the list. Its index
    // counts from 0 and the message from 1.
    if (open_.size() >= 3 && open_[1].value->is_array())
      return "entry " + std::to_string(open_[1].index + 1) + " of \"" + open_[0].key + "\"";
    return {};
  }
  Json* Place(Json v) {
    if (open_.empty()) {
      Root = std::move(v);
      return &Root;
    }
    Level& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      // Moves on to the next element, so a plain value needs its pointer taken before it is
      // placed.
      ++top.index;
      return &top.value->back();
    }
    (*top.value)[top.key] = std::move(v);
    return &(*top.value)[top.key];
  }
  bool Add(Json v) {
    Place(std::move(v));
    return true;
  }
  bool AddNumber(Json v, const std::string& text) {
    // Recorded before Add, because placing the number in an array advances the index and the text
    // would end up under the next element's place.
    NumberTexts[Pointer()] = text;
    return Add(std::move(v));
  }
  bool Open(Json v) {
    // Counted in the parent before the child is read, so that the child's pointer is right.
    Json* placed = Place(std::move(v));
    // Takes back the step that Place just made, so the index names this child for as long as it is
    // open; Close makes the step again. Without this the first entry would be recorded as
    // "/values/1/..." and its number texts would not be found.
    if (!open_.empty() && open_.back().value->is_array()) --open_.back().index;
    open_.push_back({placed, {}, 0, {}});
    return true;
  }
  bool Close() {
    // The finished level goes first, so that the line below looks at its parent.
    open_.pop_back();
    if (!open_.empty() && open_.back().value->is_array()) ++open_.back().index;
    return true;
  }
};

// A whole number within [low, high] from a JSON value, checked by the number rule on the text it
// was written as; false (with what is wrong) otherwise.
bool WholeNumber(const Json& j, const std::string& text, double low, double high, uint32_t& out,
                 std::string& what) {
  // Checked before the text is used: a quoted "12" is a string, has no recorded text and is
  // refused here.
  if (!j.is_number()) {
    what = "is not a number";
    return false;
  }
  const TNumberEntry e = ParseNumberEntry(text, TNumberItem::WholeFrom(low, high));
  if (!e.Ok) {
    if (e.Fault == TNumberFault::NotWhole) what = "is not a whole number (" + text + ")";
    else if (e.Fault == TNumberFault::Range)
      what = text + " is outside " + std::to_string(static_cast<long long>(low)) + ".." +
             std::to_string(static_cast<long long>(high));
    else what = text + " is refused: " + e.Reason;
    return false;
  }
  // Fits as long as the caller's limits lie within 0..4294967295; the fixed ones used here end at
  // 1e9.
  out = static_cast<uint32_t>(e.Value);
  return true;
}

bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

}  // namespace

// Builds the list in the order of kSettingsTags. Later functions pair it with plain vectors by
// index, so one list must be used for a whole operation.
std::vector<TDravolinSettingsItem> DravolinSettingsItems(const TDravolinRegisterMap& map) {
  std::vector<TDravolinSettingsItem> items;
  const std::vector<TDravolinTagInfo> infos = DescribeDravolinTags(map);
  for (const char* tag : kSettingsTags) {
    TDravolinSettingsItem item;
    // Gives null both for a name not in the map and for a tag that is not an element; such a name
    // is left out of the list.
    item.Element = dynamic_cast<TPLCBlockElement*>(map.FindTag(tag));
    if (!item.Element) continue;
    item.Name = DravolinAliasOf(tag);
    for (const TDravolinTagInfo& info : infos)
      if (info.Tag == tag) item.Register = info.First;
    // Without a range from the element, the full range of a 16-bit register applies.
    if (!item.Element->RawValueRange(item.Low, item.High)) {
      item.Low = 0;
      item.High = 65535;
    }
    // Only the two step mode elements wait for Hi-Z; speeds and currents may be written at any
    // time.
    item.OnlyInHiZ = item.Element == map.plcStepMode_Spd || item.Element == map.plcStepMode_Conf;
    items.push_back(item);
  }
  return items;
}

const TDravolinSettingsValue* TDravolinSettingsFile::Find(const std::string& name) const {
  for (const TDravolinSettingsValue& v : Values)
    if (v.Name == name) return &v;
  return nullptr;
}

std::string DravolinStepModeText(uint32_t configWord) {
  // For example 12288 (0x3000) gives 3, "1/8 step". A field above 4 has no name: 28672 (0x7000)
  // gives "mode 7".
  const uint32_t mode = (configWord >> kStepModeShift) & 0xF;
  if (mode < std::size(DravolinStepModeNames)) return DravolinStepModeNames[mode];
  return "mode " + std::to_string(mode);
}

std::string DravolinSettingsToJson(const TDravolinSettingsFile& file) {
  // An ordered document, so the keys appear in the file in the order they are set here.
  Json j;
  j["format"] = kDravolinSettingsFormat;
  j["format_version"] = file.FormatVersion;
  j["product_version"] = file.ProductVersion;
  j["date"] = file.Date;
  j["port"] = file.Port;
  j["station"] = file.Station;
  Json values = Json::array();
  for (const TDravolinSettingsValue& v : file.Values) {
    Json e;
    e["name"] = v.Name;
    e["register"] = v.Register;
    e["value"] = v.Value;
    // Only for people reading the file. The parser computes the text again and refuses a mismatch,
    // so changing a name in DravolinStepModeNames also makes files with the old text fail.
    if (v.Name == "ConfigWord") e["step_mode"] = DravolinStepModeText(v.Value);
    values.push_back(e);
  }
  j["values"] = values;
  // Bytes that are not valid UTF-8, for instance in a port name, are replaced; the default handler
  // would throw instead.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ParseDravolinSettings(const std::string& text, const std::vector<TDravolinSettingsItem>& items,
                           TDravolinSettingsFile& out, std::string& error) {
  TStrictReader reader;
  if (!Json::sax_parse(text, &reader))
    return Fail(error, reader.Error.empty() ? "not valid JSON (truncated or damaged)" : reader.Error);
  Json& j = reader.Root;
  auto numberText = [&](const std::string& pointer) {
    // An absent place gives an empty text, which does no harm because WholeNumber rejects a value
    // that is not a number first.
    const auto it = reader.NumberTexts.find(pointer);
    return it == reader.NumberTexts.end() ? std::string() : it->second;
  };
  if (!j.is_object()) return Fail(error, "not a settings file: the JSON is not an object");
  // The format and its version first: another version may have other keys.
  if (!j.contains("format") || !j["format"].is_string() ||
      j["format"].get<std::string>() != kDravolinSettingsFormat)
    return Fail(error,
                std::string("not a settings file: \"format\" is not \"") + kDravolinSettingsFormat + "\"");
  if (!j.contains("format_version")) return Fail(error, "the key 'format_version' is missing");
  uint32_t version = 0;
  std::string what;
  if (!WholeNumber(j["format_version"], numberText("/format_version"), 0, 1e9, version, what))
    return Fail(error, "format_version " + what);
  if (version != static_cast<uint32_t>(kDravolinSettingsFormatVersion))
    return Fail(error, "format version " + std::to_string(version) +
                           " is not known (this program reads version " +
                           std::to_string(kDravolinSettingsFormatVersion) + ")");
  // A key added to the writer must be added here too, or the program refuses its own files. As all
  // of them are also required, files without the new key stop loading.
  static const std::set<std::string> kKeys = {"format", "format_version", "product_version", "date",
                                              "port",   "station",        "values"};
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!kKeys.count(it.key())) return Fail(error, "unknown key '" + it.key() + "'");
  for (const std::string& key : kKeys)
    if (!j.contains(key)) return Fail(error, "the key '" + key + "' is missing");
  TDravolinSettingsFile file;
  file.FormatVersion = static_cast<int>(version);
  for (const char* key : {"product_version", "date", "port"})
    if (!j[key].is_string()) return Fail(error, std::string("\"") + key + "\" is not a text");
  file.ProductVersion = j["product_version"].get<std::string>();
  file.Date = j["date"].get<std::string>();
  file.Port = j["port"].get<std::string>();
  if (!WholeNumber(j["station"], numberText("/station"), 1, 247, file.Station, what))
    return Fail(error, "station " + what);
  const Json& values = j["values"];
  if (!values.is_array()) return Fail(error, "\"values\" is not a list");

  // Both vectors run parallel to items, so the result has the map's order whatever order the file
  // lists its entries in.
  std::vector<bool> seen(items.size(), false);
  std::vector<TDravolinSettingsValue> found(items.size());
  for (size_t at = 0; at < values.size(); ++at) {
    const Json& e = values[at];
    const std::string place = "/values/" + std::to_string(at) + "/";
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
      return Fail(error, "an entry of \"values\" has no name");
    const std::string name = e["name"].get<std::string>();
    size_t index = 0;
    while (index < items.size() && items[index].Name != name) ++index;
    if (index == items.size()) {
      std::vector<std::string> names;
      for (const TDravolinSettingsItem& item : items) names.push_back(item.Name);
      return Fail(error, "unknown name '" + name + "'" + dravolin::cmdline::DidYouMean(name, names));
    }
    const TDravolinSettingsItem& item = items[index];
    if (seen[index]) return Fail(error, name + " is given twice");
    seen[index] = true;
    for (auto it = e.begin(); it != e.end(); ++it)
      if (it.key() != "name" && it.key() != "register" && it.key() != "value" && it.key() != "step_mode")
        return Fail(error, name + ": unknown key '" + it.key() + "'");
    // These tests must precede the lookups below: indexing a const JSON object with an absent key
    // is undefined.
    if (!e.contains("register")) return Fail(error, name + ": the register is missing");
    if (!e.contains("value")) return Fail(error, name + ": the value is missing");
    uint32_t reg = 0;
    if (!WholeNumber(e["register"], numberText(place + "register"), 0, 65535, reg, what))
      return Fail(error, name + ": register " + what);
    // The name alone selects the item; the register is a cross-check that stops a file made for
    // another register layout from writing to the wrong place.
    if (reg != item.Register)
      return Fail(error, name + ": register " + std::to_string(reg) + " is not its register (" +
                             std::to_string(item.Register) + ")");
    TDravolinSettingsValue v;
    v.Name = name;
    v.Register = reg;
    if (!WholeNumber(e["value"], numberText(place + "value"), item.Low, item.High, v.Value, what))
      return Fail(error, name + ": value " + what);
    if (e.contains("step_mode")) {
      if (name != "ConfigWord") return Fail(error, name + ": unknown key 'step_mode'");
      // Written for the reader's sake; it must not say something else than the word.
      if (!e["step_mode"].is_string() || e["step_mode"].get<std::string>() != DravolinStepModeText(v.Value))
        return Fail(error,
                    name + ": step_mode does not match the value (" + DravolinStepModeText(v.Value) + ")");
    }
    found[index] = v;
  }
  for (size_t i = 0; i < items.size(); ++i)
    if (!seen[i]) return Fail(error, items[i].Name + " is missing");
  // What the controller takes, as dravolin-cli --set checks it.
  for (const TDravolinSettingsValue& v : found) {
    if (v.Name == "ConfigWord") {
      // The range check lets any 16-bit word through, so the field is checked on its own: 20480
      // (0x5000) is in range but holds mode 5 and is refused.
      const uint32_t mode = (v.Value >> kStepModeShift) & 0xF;
      if (mode >= std::size(DravolinStepModeNames))
        return Fail(error, "ConfigWord: value " + std::to_string(v.Value) + " holds stepping mode " +
                               std::to_string(mode) + "; the controller takes 0 to " +
                               std::to_string(std::size(DravolinStepModeNames) - 1));
    }
  }
  // Can only be compared once all entries are in, since the file may give them in any order. Equal
  // speeds are accepted.
  const TDravolinSettingsValue *minSpeed = nullptr, *maxSpeed = nullptr;
  for (const TDravolinSettingsValue& v : found) {
    if (v.Name == "MinSpeed") minSpeed = &v;
    if (v.Name == "MaxSpeed") maxSpeed = &v;
  }
  if (minSpeed && maxSpeed && minSpeed->Value > maxSpeed->Value)
    return Fail(error, "MinSpeed " + std::to_string(minSpeed->Value) + " is above MaxSpeed " +
                           std::to_string(maxSpeed->Value));
  // The first touch of the caller's object; every failure above returns with it unchanged.
  file.Values = found;
  out = file;
  return true;
}

// An empty text means the stations agree. The restore does not call this, so the caller decides
// what a mismatch means.
std::string DravolinSettingsStationMismatch(const TDravolinSettingsFile& file, uint32_t station) {
  if (file.Station == station) return {};
  return "saved from station " + std::to_string(file.Station) + "; the controller in use is station " +
         std::to_string(station);
}

namespace fs = std::filesystem;

// Writes a temporary file, flushes it to disk and then renames it over the target, so a write that
// fails halfway leaves the old file as it was.
bool WriteFileAtomically(const std::string& path, const std::string& text, bool replace, std::string& error) {
  const fs::path target(path);
  // The temporary file goes in the target's own directory, as a rename cannot be relied on across
  // file systems. A bare file name has no parent path, hence ".".
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device random;
  const fs::path temp = dir / ("." + target.filename().string() + ".tmp" + std::to_string(random()));
  FILE* f = std::fopen(temp.string().c_str(), "wb");
  if (!f) {
    error = path + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifdef _WIN32
  ok = ok && _commit(_fileno(f)) == 0;
#else
  ok = ok && fsync(fileno(f)) == 0;
#endif
  // Kept now, because fclose and the removal below may change errno.
  const int writeErrno = errno;
  // fclose stands first so that the file is closed even when an earlier step failed.
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (!ok) {
    error = path + ": cannot be written: " + std::strerror(writeErrno);
    fs::remove(temp, ec);
    return false;
  }
  if (!replace && fs::exists(target, ec)) {
    error = path + ": exists (give --force to replace it)";
    fs::remove(temp, ec);
    return false;
  }
  // Replaces an existing target in one step. The message below is built before the clean-up, which
  // reuses ec.
  fs::rename(temp, target, ec);
  if (ec) {
    error = path + ": cannot be written: " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// --- the device -------------------------------------------------------------------------------

namespace {

// These four count as no usable reply. Any other status is final, so asking again is left out.
bool NoAnswer(TProtocolIOResult r) {
  return r == ioEmptyPacket || r == ioTimeOut || r == ioCommError || r == ioDriverError;
}

// One synchronous read of a block, asked again while nothing answers.
TProtocolIOResult ReadFresh(TPLCBlock* block, uint32_t retries) {
  // The first read is not a retry: with retries = 2 a silent device is asked three times.
  for (uint32_t attempt = 0;; ++attempt) {
    block->Read();
    const TProtocolIOResult r = block->LastSyncReadStatus();
    if (r == ioOk || attempt >= retries || !NoAnswer(r)) return r;
  }
}

std::string BlockName(const TPLCBlock* block) {
  const std::string alias = DravolinAliasOf(block->Name());
  return alias.empty() ? block->Name() : alias;
}

// Block values are doubles; a negative one becomes 0, because converting it to unsigned directly
// would be undefined.
uint32_t Raw(double v) { return v < 0 ? 0 : static_cast<uint32_t>(std::llround(v)); }

}  // namespace

bool ReadDravolinSettings(const std::vector<TDravolinSettingsItem>& items, uint32_t retries,
                          TDravolinResultWords words, std::vector<uint32_t>& values, std::string& error) {
  std::vector<TPLCBlock*> blocks;
  for (const TDravolinSettingsItem& item : items) {
    TPLCBlock* b = item.Element->PLCBlock();
    // Several items share a block, so each block is read once: the ten settings need three reads.
    if (b && std::find(blocks.begin(), blocks.end(), b) == blocks.end()) blocks.push_back(b);
  }
  for (TPLCBlock* b : blocks) {
    const TProtocolIOResult r = ReadFresh(b, retries);
    if (r != ioOk) {
      error = "reading " + BlockName(b) + " failed: " + words(r);
      return false;
    }
  }
  std::vector<uint32_t> read;
  // Taken from the block's values just read, in item order, so values[i] belongs to items[i].
  for (const TDravolinSettingsItem& item : items)
    read.push_back(Raw(item.Element->PLCBlock()->ValueAt(item.Element->Index())));
  // Assigned only after every block was read, so a failure leaves the caller's vector alone.
  values = read;
  return true;
}

std::vector<TDravolinSettingsDifference> CompareDravolinSettings(
    const std::vector<TDravolinSettingsItem>& items, const TDravolinSettingsFile& file,
    const std::vector<uint32_t>& device) {
  std::vector<TDravolinSettingsDifference> differences;
  // A name that the file does not hold yields no difference and is therefore never written.
  for (size_t i = 0; i < items.size() && i < device.size(); ++i) {
    const TDravolinSettingsValue* v = file.Find(items[i].Name);
    if (v && v->Value != device[i])
      differences.push_back({items[i].Name, items[i].Register, v->Value, device[i]});
  }
  return differences;
}

std::string TDravolinRestoreOutcome::Text() const {
  return Verified ? std::string("written and verified") : "not written: " + Reason;
}

bool TDravolinRestoreReport::Complete() const {
  // With no differences there are no outcomes and the restore counts as complete, so an asked-for
  // save is still sent.
  if (!ReadOk || Stopped) return false;
  for (const TDravolinRestoreOutcome& o : Outcomes)
    if (!o.Verified) return false;
  return true;
}

// Two kinds of failure are told apart. A value refused because the controller is not in Hi-Z is
// reported and the next one is still tried; an unreadable X8 or a write that does not verify stops
// everything after it. Each difference gets an outcome either way.
TDravolinRestoreReport RestoreDravolinSettings(const TDravolinRegisterMap& map,
                                               const std::vector<TDravolinSettingsItem>& items,
                                               const TDravolinSettingsFile& file, uint32_t retries,
                                               TDravolinResultWords words, bool save) {
  TDravolinRestoreReport report;
  report.SaveAsked = save;
  std::vector<uint32_t> device;
  if (!ReadDravolinSettings(items, retries, words, device, report.ReadError)) {
    report.SaveReason = "the controller's values could not be read";
    return report;
  }
  report.ReadOk = true;

  // High impedance, read fresh once before the first value that needs it.
  enum { kUnknown, kOn, kOff, kUnreadable } hiZ = kUnknown;
  std::string hiZError;
  auto inHiZ = [&] {
    if (hiZ == kUnknown) {
      const TProtocolIOResult r = ReadFresh(map.pbIns, retries);
      if (r != ioOk) {
        hiZ = kUnreadable;
        hiZError = words(r);
      } else {
        // Index 7 is pbIns_word1_bit8, the input X8. The block was read just above, so the bit
        // reflects that reading.
        hiZ = map.pbIns_word1_bit[7]->GetValue() == 1 ? kOn : kOff;
      }
    }
    return hiZ;
  };
  const char* kNotInHiZ = kDravolinNotInHiZ;

  for (const TDravolinSettingsDifference& d : CompareDravolinSettings(items, file, device)) {
    TDravolinRestoreOutcome o;
    o.Name = d.Name;
    o.Register = d.Register;
    o.FileValue = d.FileValue;
    o.DeviceValue = d.DeviceValue;
    const TDravolinSettingsItem* item = nullptr;
    // Always found, since the difference took its name from this same list.
    for (const TDravolinSettingsItem& i : items)
      if (i.Name == d.Name) item = &i;
    if (report.Stopped) {
      o.Reason = "not attempted: the restore stopped at an earlier failure";
      report.Outcomes.push_back(o);
      continue;
    }
    if (item->OnlyInHiZ) {
      const auto state = inHiZ();
      if (state == kUnreadable) {
        o.Reason = "X8 (Hi-Z) could not be read: " + hiZError;
        report.Stopped = true;
        report.Outcomes.push_back(o);
        continue;
      }
      if (state == kOff) {
        o.Reason = kNotInHiZ;
        report.Outcomes.push_back(o);
        continue;
      }
    }
    TPLCBlock* block = item->Element->PLCBlock();
    const uint32_t index = item->Element->Index();
    // Writes a single item at the element's offset and leaves its neighbours in the block alone.
    block->Write(TArrayOfDouble{static_cast<double>(d.FileValue)}, 1, index);
    const TProtocolIOResult written = block->LastSyncWriteStatus();
    // Whatever the write's answer said, the device's register says whether the value arrived.
    const TProtocolIOResult back = ReadFresh(block, retries);
    const uint32_t now = Raw(block->ValueAt(index));
    // The reading decides, not the write status: a write whose reply got lost still counts as
    // verified when the register holds the value.
    if (back == ioOk && now == d.FileValue) {
      o.Verified = true;
    } else {
      report.Stopped = true;
      if (written != ioOk)
        o.Reason = words(written) + (back == ioOk ? ", the controller still holds " + std::to_string(now)
                                                  : "; reading it back failed too: " + words(back));
      else if (back != ioOk) o.Reason = "the write was answered, but reading it back failed: " + words(back);
      else o.Reason = "the write was answered, but the controller holds " + std::to_string(now);
    }
    report.Outcomes.push_back(o);
  }

  if (!save) return report;
  // A partly restored configuration is not stored, so one value refused for Hi-Z is enough to hold
  // back the save.
  if (!report.Complete()) {
    report.SaveReason = "the restore is not complete";
    return report;
  }
  // Uses the state found during the loop; X8 is read here only if no value needed it before.
  const auto state = inHiZ();
  if (state != kOn) {
    report.SaveReason = state == kUnreadable ? "X8 (Hi-Z) could not be read: " + hiZError : kNotInHiZ;
    return report;
  }
  const TProtocolIOResult r = WriteDravolinSaveConfig(map);
  report.Saved = r == ioOk;
  // The controller clears the save bit once it has stored the settings, so reading the word
  // back cannot tell a lost save from a done one: without an exception answer it is not known.
  report.SaveUnconfirmed = r == ioNotConfirmed || r == ioEmptyPacket || r == ioTimeOut || r == ioCommError;
  // An unconfirmed save has Saved false as well, so this case must be tested first to keep its own
  // wording.
  if (report.SaveUnconfirmed) report.SaveReason = "not confirmed: " + words(r);
  else if (!report.Saved) report.SaveReason = words(r);
  return report;
}
