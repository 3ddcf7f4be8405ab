/*
 * Describes the version history of two namespaces, orv and nfc, and registers both when the
 * library loads. Each namespace has a table of released versions, a table of which version extends
 * which, and a descriptor that ties these to the variables the runtime works with. The two loaders
 * at the end hand the descriptors over, after which code elsewhere reads the public
 * officialVersions objects.
 */
#include "platform/orv/Version.h"

#include <iterator>

namespace Orv {

// Not const, because kOrvNamespace passes its address to the runtime, which fills it at load. It
// stands above the loaders because static objects of one file are initialised in order of
// definition; a constructor run after registration could reset what was stored.
Zulat::NamespaceVersions officialVersions;

namespace Nfc {
// The nfc counterpart, reached through kNfcNamespace.
Zulat::NamespaceVersions officialVersions;
} // namespace Nfc

} // namespace Orv

namespace {

// Newest first: the runtime takes the first released row as the newest.
const Zulat::VersionInfo kOrvVersions[] = {
   {"orv.version.version27", Zulat::VERSION_RELEASED, "27.0"},
   {"orv.version.version26", Zulat::VERSION_RELEASED, "26.0"},
   {"orv.version.version25", Zulat::VERSION_RELEASED, "25.0"},
   {"orv.version.version24", Zulat::VERSION_RELEASED, "24.0"},
   {"orv.version.version23", Zulat::VERSION_RELEASED, "23.0"},
   {"orv.version.version22", Zulat::VERSION_RELEASED, "22.0"},
   {"orv.version.version21", Zulat::VERSION_RELEASED, "21.0"},
   {"orv.version.version20", Zulat::VERSION_RELEASED, "20.0"},
   {"orv.version.version19", Zulat::VERSION_RELEASED, "19.0"},
   {"orv.version.version18", Zulat::VERSION_RELEASED, "18.0"},
   {"orv.version.version17", Zulat::VERSION_RELEASED, "17.0"},
   {"orv.version.version16", Zulat::VERSION_RELEASED, "16.0"},
   {"orv.version.version15", Zulat::VERSION_RELEASED, "15.0"},
   {"orv.version.version14", Zulat::VERSION_RELEASED, "14.0"},
   {"orv.version.version13", Zulat::VERSION_RELEASED, "13.0"},
   {"orv.version.version12", Zulat::VERSION_RELEASED, "12.0"},
   {"orv.version.version11", Zulat::VERSION_RELEASED, "11.0"},
   {"orv.version.version10", Zulat::VERSION_RELEASED, "10.0"},
   {"orv.version.version9", Zulat::VERSION_RELEASED, "9.0"},
   {"orv.version.version8", Zulat::VERSION_RELEASED, "8.0"},
   {"orv.version.version7", Zulat::VERSION_RELEASED, "7.0"},
   {"orv.version.version6", Zulat::VERSION_RELEASED, "6.0"},
   {"orv.version.version5", Zulat::VERSION_RELEASED, "5.0"},
   {"orv.version.version4", Zulat::VERSION_RELEASED, "4.0"},
   {"orv.version.version3", Zulat::VERSION_RELEASED, "3.0"},
   {"orv.version.version2", Zulat::VERSION_RELEASED, "2.0"},
   {"orv.version.version1", Zulat::VERSION_RELEASED, "1.0"},
};
// Each row pairs a version with the next older one, so the rows form a single chain: version27
// reaches version25 through version26, and version1 after 26 steps. The oldest version extends
// nothing and has no row, hence 26 rows for 27 versions. Leaving one out would break the chain at
// that point.
const Zulat::VersionExtension kOrvExtensions[] = {
   {"orv.version.version27", "orv.version.version26"}, {"orv.version.version26", "orv.version.version25"},
   {"orv.version.version25", "orv.version.version24"}, {"orv.version.version24", "orv.version.version23"},
   {"orv.version.version23", "orv.version.version22"}, {"orv.version.version22", "orv.version.version21"},
   {"orv.version.version21", "orv.version.version20"}, {"orv.version.version20", "orv.version.version19"},
   {"orv.version.version19", "orv.version.version18"}, {"orv.version.version18", "orv.version.version17"},
   {"orv.version.version17", "orv.version.version16"}, {"orv.version.version16", "orv.version.version15"},
   {"orv.version.version15", "orv.version.version14"}, {"orv.version.version14", "orv.version.version13"},
   {"orv.version.version13", "orv.version.version12"}, {"orv.version.version12", "orv.version.version11"},
   {"orv.version.version11", "orv.version.version10"}, {"orv.version.version10", "orv.version.version9"},
   {"orv.version.version9", "orv.version.version8"},   {"orv.version.version8", "orv.version.version7"},
   {"orv.version.version7", "orv.version.version6"},   {"orv.version.version6", "orv.version.version5"},
   {"orv.version.version5", "orv.version.version4"},   {"orv.version.version4", "orv.version.version3"},
   {"orv.version.version3", "orv.version.version2"},   {"orv.version.version2", "orv.version.version1"},
};
// Handed over by address, like the two variables below it; static storage keeps the addresses
// valid after the loader's constructor returns.
int32_t gOrvNamespaceId = -1;
Zulat::NamespaceVersions gOrvInternalVersions;
const void* gOrvRcVersion = nullptr;
// The counts come from std::size, here 27 versions and 26 extensions, so a new version needs a row
// at the top of kOrvVersions and one in kOrvExtensions, but no count to edit.
const Zulat::SirexVersions kOrvNamespace = {
   "orv",
   "orvd",
   "orv.Task",
   kOrvVersions,
   kOrvExtensions,
   &gOrvNamespaceId,
   &Orv::officialVersions,
   &gOrvInternalVersions,
   &gOrvRcVersion,
   {static_cast<int32_t>(std::size(kOrvVersions)), 0, static_cast<int32_t>(std::size(kOrvExtensions))}};

// Newest first, like the orv table, but the ids are bare numbers: "13", not "13.0".
const Zulat::VersionInfo kNfcVersions[] = {
   {"nfc.version.version13", Zulat::VERSION_RELEASED, "13"}, {"nfc.version.version12", Zulat::VERSION_RELEASED, "12"},
   {"nfc.version.version11", Zulat::VERSION_RELEASED, "11"}, {"nfc.version.version10", Zulat::VERSION_RELEASED, "10"},
   {"nfc.version.version9", Zulat::VERSION_RELEASED, "9"},   {"nfc.version.version8", Zulat::VERSION_RELEASED, "8"},
   {"nfc.version.version7", Zulat::VERSION_RELEASED, "7"},   {"nfc.version.version6", Zulat::VERSION_RELEASED, "6"},
   {"nfc.version.version5", Zulat::VERSION_RELEASED, "5"},   {"nfc.version.version4", Zulat::VERSION_RELEASED, "4"},
   {"nfc.version.version3", Zulat::VERSION_RELEASED, "3"},   {"nfc.version.version2", Zulat::VERSION_RELEASED, "2"},
   {"nfc.version.version1", Zulat::VERSION_RELEASED, "1"},
};
// The same kind of chain: 12 rows link 13 versions.
const Zulat::VersionExtension kNfcExtensions[] = {
   {"nfc.version.version13", "nfc.version.version12"}, {"nfc.version.version12", "nfc.version.version11"},
   {"nfc.version.version11", "nfc.version.version10"}, {"nfc.version.version10", "nfc.version.version9"},
   {"nfc.version.version9", "nfc.version.version8"},   {"nfc.version.version8", "nfc.version.version7"},
   {"nfc.version.version7", "nfc.version.version6"},   {"nfc.version.version6", "nfc.version.version5"},
   {"nfc.version.version5", "nfc.version.version4"},   {"nfc.version.version4", "nfc.version.version3"},
   {"nfc.version.version3", "nfc.version.version2"},   {"nfc.version.version2", "nfc.version.version1"},
};
// Kept apart from the orv variables so that the two registrations share no state.
int32_t gNfcNamespaceId = -1;
Zulat::NamespaceVersions gNfcInternalVersions;
const void* gNfcRcVersion = nullptr;
const Zulat::SirexVersions kNfcNamespace = {
   "nfc",
   "nfc",
   "nfc.Task",
   kNfcVersions,
   kNfcExtensions,
   &gNfcNamespaceId,
   &Orv::Nfc::officialVersions,
   &gNfcInternalVersions,
   &gNfcRcVersion,
   {static_cast<int32_t>(std::size(kNfcVersions)), 0, static_cast<int32_t>(std::size(kNfcExtensions))}};

// The null takes the place where a loader of types passes its creation function: these two bring
// versions only.
const Zulat::TypeInfoLoader gOrvLoader(&kOrvNamespace, nullptr);
const Zulat::TypeInfoLoader gNfcLoader(&kNfcNamespace, nullptr);

} // namespace
