/*
 * Turns an XML configuration into a sorted list of statistic definitions and puts a provider
 * behind a pipe server. Init passes the children of statDefs through ReadDefinition, which swaps
 * configuration words for their index in a fixed word table and leaves attributes and sources to
 * small readers. The list is built aside and stored only once all of it has been read, and the
 * pipe is made last, after the connection settings are found. Run needs the server that a
 * successful Init leaves behind: it installs a handler that forwards to ProcessRequest, then
 * starts accepting.
 */
#include "lib/public/stats/ServerStatsProviderBase.h"

#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <sys/stat.h>

namespace Stats {

using Kernix::Service::Config;
using Kernix::Service::Logger;

namespace {

// The position of a word is the number stored in StatDef, so inserting or reordering words changes
// what the stored values mean. ReadDefinition also writes transform 1 and 2 directly, and these
// must go on matching aggregation and derivative. The tables are function-local statics, built
// once on first use, so handing out references is fine.
const std::vector<std::string>& Words(StatWords table)
{
   // percentile99 stands at 8 and again at 12. The lookup takes the first match, so the word reads
   // as 8.
   static const std::vector<std::string> rollup = {
      "none",   "average",      "max",          "min",          "latest",       "summation",   "first",
      "median", "percentile99", "percentile95", "percentile90", "percentile05", "percentile99"};
   static const std::vector<std::string> unit = {"percent",
                                                 "number",
                                                 "second",
                                                 "hertz",
                                                 "meter",
                                                 "mps",
                                                 "mps2",
                                                 "byte",
                                                 "bit",
                                                 "bytespersecond",
                                                 "bitspersecond",
                                                 "revsperminute",
                                                 "gram",
                                                 "celsius",
                                                 "kelvin",
                                                 "joule",
                                                 "watt",
                                                 "volt",
                                                 "ampere",
                                                 "voltampere",
                                                 "candela",
                                                 "mole",
                                                 "kiloBytes",
                                                 "megaBytes",
                                                 "megaHertz",
                                                 "microsecond",
                                                 "millisecond",
                                                 "kiloBytesPerSecond",
                                                 "megaBytesPerSecond",
                                                 "teraBytes",
                                                 "numPerSecond",
                                                 "nanosecond",
                                                 "gigaBytes"};
   static const std::vector<std::string> valueType = {"absolute", "delta", "rate", "raw", "fraction", "logn"};
   static const std::vector<std::string> transform = {"none", "aggregation", "derivative", "delta"};
   static const std::vector<std::string> formula = {"none",           "summation", "subtraction",
                                                    "multiplication", "division",  "delta"};
   static const std::vector<std::string> aggregation = {"summation", "max", "min", "average"};
   static const std::vector<std::string> cooking = {"none", "delta", "timeRate", "toTimeRate"};
   // The index of an object also picks its bit in objectMask, one lower than the index: HOST is 2
   // and takes bit 1, VM is 3 and takes bit 2. D, at 0, has no bit.
   static const std::vector<std::string> object = {
      "D",           "CLSTR",     "HOST",     "VM",       "VCPU",       "VNIC",      "VDISK",   "LUN",
      "PCPU",        "PCORE",     "PNIC",     "SADAPTER", "SPATH",      "DSTORE",    "RESPOOL", "VSWITCH",
      "NXL",         "PORT",      "LAG",      "GROUP",    "PROCESS",    "THREAD",    "DISK",    "MEMMNGR",
      "MEMPOOL",     "DEVICE",    "FSTYPE",   "FSPATH",   "WORLD",      "MEMTYPE",   "DPU",     "METHOD",
      "MDVSNAPSHOT", "FLTDMN",    "ENDPT",    "RESCODE",  "RESCODECLS", "SIREXERRC", "PEID",    "NBOXID",
      "LROPRIORITY", "MDVVENDOR", "USERNAME", "CLIENTIP", "SERVICE",    "DCENTER"};
   switch (table) {
      case StatWords::Rollup: return rollup;
      case StatWords::Unit: return unit;
      case StatWords::ValueType: return valueType;
      case StatWords::Transform: return transform;
      case StatWords::Formula: return formula;
      case StatWords::Aggregation: return aggregation;
      case StatWords::Cooking: return cooking;
      case StatWords::Object: return object;
   }
   // Reached only by a value outside the enumerators; it gives that path a reference to return.
   return object;
}

// An unsigned decimal number that fits an int64, else false.
bool ReadSigned64(const Config& c, const std::string& key, int64_t& out)
{
   // Only digits get through, because strtoull by itself would skip leading blanks and accept a
   // sign, turning -1 into a huge positive number. out is written on success alone, so a caller
   // keeps its default otherwise.
   std::string text;
   if (!c.GetString(key, text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   // strtoull sets errno on overflow but does not clear it on success, so an older value must be
   // reset first. 9223372036854775807 passes; one more still fits the unsigned type and is refused
   // by the explicit limit.
   errno = 0;
   char* end = nullptr;
   const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
   if (errno != 0 || v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
      return false;
   }
   out = static_cast<int64_t>(v);
   return true;
}

// No attributes section means no attributes. One child that lacks an element empties the whole
// result, not just its own entry, and the definition is still accepted.
std::vector<StatAttrDef> ReadAttributes(const Config& def)
{
   std::vector<StatAttrDef> out;
   if (!def.Exists("attributes")) {
      return out;
   }
   for (const std::string& child : def.GetChildNames("attributes")) {
      const std::string base = "attributes/" + child + "/";
      StatAttrDef a;
      std::string object;
      if (!def.GetString(base + "name", a.name) || !def.GetString(base + "parent", a.parent) ||
          !def.GetString(base + "object", object) || !def.GetBool(base + "wildcardAllowed", a.wildcardAllowed)) {
         return {};
      }
      // The two reserved words are rewritten here; other parent text is kept as it was read.
      if (a.parent == "self") {
         a.parent = "@self";
      } else if (a.parent == "top") {
         a.parent.clear();
      }
      // An unknown object word becomes -1, which keeps the attribute but adds nothing to
      // objectMask.
      a.object = LookupStatWord(StatWords::Object, object);
      out.push_back(std::move(a));
   }
   return out;
}

// Keeps the order of the configuration, which matters because an aggregation later retains only
// the first entry. A source with neither a usable id nor a label empties the whole list, and
// ReadDefinition then treats the definition as one without sources.
std::vector<StatSource> ReadSources(const Config& def)
{
   std::vector<StatSource> out;
   if (!def.Exists("sources")) {
      return out;
   }
   for (const std::string& child : def.GetChildNames("sources")) {
      const std::string base = "sources/" + child + "/";
      StatSource s;
      int64_t id = 0;
      // An id whose low 32 bits are all ones stands for "see the label".
      if (ReadSigned64(def, base + "statId", id) && (static_cast<uint64_t>(id) & 0xffffffffu) != 0xffffffffu) {
         // Taken for an id such as 3. The id 4294967295 is 0xffffffff, so it goes to the label
         // branch and statId keeps its default of -1.
         s.statId = id;
      } else if (!def.GetString(base + "statLabel", s.statLabel)) {
         return {};
      }
      out.push_back(std::move(s));
   }
   return out;
}

// Builds one definition. The Require calls throw when their element is missing, while an unknown
// word in a present element is stored as -1 without complaint. Sources must be read before the
// transform is chosen, since their presence decides which further elements are required.
Kernix::Ref<StatDef> ReadDefinition(const Config& defs, const std::string& child)
{
   Kernix::Ref<Config> def = defs.GetChild(child);
   Kernix::Ref<StatDef> d(new StatDef());
   d->statId = def->RequireUInt64("statId");
   d->name = def->RequireString("name");
   d->rollup = LookupStatWord(StatWords::Rollup, def->RequireString("rollup"));
   d->unit = LookupStatWord(StatWords::Unit, def->RequireString("unit"));
   d->valueType = LookupStatWord(StatWords::ValueType, def->RequireString("valueType"));
   d->attributes = ReadAttributes(*def);
   d->sources = ReadSources(*def);

   int64_t num = 0;
   int64_t den = 0;
   // The scale is reduced to lowest terms: 6/4 has a divisor of 2 and becomes 3/2. If either part
   // is missing or malformed, or the denominator is 0, the default of 1/1 stays.
   if (ReadSigned64(*def, "scaler/numerator", num) && ReadSigned64(*def, "scaler/denominator", den) && den != 0) {
      const int64_t g = std::gcd(num, den);
      d->scaleNumerator = g == 0 ? num : num / g;
      d->scaleDenominator = g == 0 ? den : den / g;
   }
   def->GetBool("hidden", d->hidden);
   std::string cooking;
   // Without a cooking word the field stays 0, the index of none; an unknown word gives -1.
   if (def->GetString("cooking", cooking) && !cooking.empty()) {
      d->cooking = LookupStatWord(StatWords::Cooking, cooking);
   }

   // A definition with sources is computed from other statistics, by a formula over all of them or
   // by an aggregation of one. A definition without sources must name its transform itself.
   if (!d->sources.empty()) {
      std::string formula;
      def->GetString("formula", formula);
      const int32_t f = LookupStatWord(StatWords::Formula, formula);
      // Any word of the formula table selects this branch, none included, since its index is 0. A
      // missing or unknown formula gives -1 and falls through to aggregation, where both further
      // elements are required.
      if (f >= 0) {
         d->transform = 2; // derivative
         d->function = f;
         d->aggrAttrIdx = -1;
      } else {
         d->aggrAttrIdx = static_cast<int32_t>(def->RequireUInt32("aggrAttrIdx"));
         d->function = LookupStatWord(StatWords::Aggregation, def->RequireString("aggregation"));
         d->transform = 1; // aggregation
         // An aggregation works on a single source, so the others are dropped. The list is not
         // empty here, so this can only shrink it.
         d->sources.resize(1);
      }
   } else {
      d->transform = LookupStatWord(StatWords::Transform, def->RequireString("transform"));
      d->function = -1;
      d->aggrAttrIdx = -1;
   }
   for (const StatAttrDef& a : d->attributes) {
      // The bounds keep the shift within 0 to 63 and skip both -1 and index 0. Several attributes
      // with the same object set the same bit.
      if (a.object >= 1 && a.object <= 64) {
         d->objectMask |= uint64_t{1} << (a.object - 1);
      }
   }
   return d;
}

} // namespace

// The match is exact and case-sensitive, by a linear search from the front of the table.
int32_t LookupStatWord(StatWords table, const std::string& word)
{
   const auto& words = Words(table);
   auto it = std::find(words.begin(), words.end(), word);
   return it == words.end() ? -1 : static_cast<int32_t>(it - words.begin());
}

ServerStatsProviderBase::ServerStatsProviderBase(Kernix::Service::Logger* logger)
   : _logger(logger)
{}

bool ServerStatsProviderBase::Init(const std::string& path)
{
   // This only establishes that the path exists; whether it holds readable XML shows when the
   // configuration is created below.
   struct stat st {};
   if (::stat(path.c_str(), &st) != 0) {
      Kernix::Service::Log(_logger, Logger::LEVEL_ERROR, "%1: Invalid config file. Path: %2", "Init", path);
      return false;
   }
   Kernix::Ref<Config> config = Kernix::Service::CreateXmlFileConfig(path);
   Kernix::Ref<Config> defs = config->RequireChild("statDefs");
   // Definitions gather in a local list, so an exception from a bad one leaves _statDefs as it
   // was.
   std::vector<Kernix::Ref<StatDef>> read;
   for (const std::string& child : defs->GetChildNames()) {
      read.push_back(ReadDefinition(*defs, child));
   }
   // The sort is stable: definitions that share a statId all stay, in file order.
   std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a->statId < b->statId; });
   _statDefs = std::move(read);
   if (_statDefs.empty()) {
      Kernix::Service::Log(_logger, Logger::LEVEL_ERROR, "%1: Unable to load stat defs from config", "Init");
      return false;
   }
   if (!config->Exists("connection")) {
      Kernix::Service::Log(_logger, Logger::LEVEL_ERROR, "%1. Invalid 'connection' section", "Init");
      return false;
   }
   std::string identifier;
   if (!config->GetString("connection/identifier", identifier)) {
      Kernix::Service::Log(_logger, Logger::LEVEL_ERROR, "%1. Invalid 'identifier' section", "Init");
      return false;
   }
   // Constructing the server already creates the listening pipe, so this comes after the last
   // check that can return false. Connections are accepted only once Run calls Start.
   _server = Kernix::Ref<Server>(new Server(identifier, _logger));
   return true;
}

void ServerStatsProviderBase::Run()
{
   if (!_server) {
      Kernix::Service::Log(_logger, Logger::LEVEL_ERROR, "%1: Invalid stats server provider state", "Run");
      return;
   }
   // Requests arrive on IO threads after Run has returned, so the handler holds a reference of its
   // own instead of a bare this.
   Kernix::Ref<ServerStatsProviderBase> self(this);
   _server->SetHandler([self](const Request& request, Response& response) { self->ProcessRequest(request, response); });
   // Start copies the handler into the shared state, so it has to come after SetHandler.
   _server->Start();
}

} // namespace Stats
