#pragma once

// Lays an approved model set out as the installed runtime and writes the plug-in bundle's runtime
// manifest for exactly that tree; the work of velmora-install-runtime, shared with its tests.
//
// The model folder must hold the approved files and nothing else. Each is checked by name and
// exact size, then copied into a new file while the bytes written are hashed; only a copy whose
// digest is the approved one is renamed into place, so a file changed while it is installed is
// never approved. Below the support folder only the runtime's own entries ("models",
// "model-packs", "accelerators", "notices", "model-manifest.json") are replaced; anything else
// there (a user's presets or rights ledger) stays, and a file in those entries that no earlier
// installation listed (in its "model-manifest.json" or the bundle's manifest) is never deleted: the
// installation refuses, naming it. The manifest is written durably and renamed into the bundle only
// after the tree in its place passed the plug-in's own check against it. Any failure puts the
// runtime entries and the manifest back as they were.
//
// One installation at a time: the support folder and the bundle are each locked (the companion
// lock files "Velmora.lock" beside the support folder and "Velmora.ofx.bundle.lock" beside the
// bundle) for the whole installation, and a second one waits. Each runtime entry is swapped with
// its new form in one atomic exchange, so the entry's path never stands empty. A file system that
// cannot exchange two entries gets the nearest it allows: "model-manifest.json" is replaced by one
// rename (the old file kept by a second link), each folder is moved aside into the staging folder
// just before its new form is renamed into its place, so that for that instant the folder's path
// stands empty and a recovery puts the old one back. A journal in the staging folder names the new
// entries, everything staged in them and everything of the old entries that was checked before the
// first move, so that the next installation finishes (when the bundle already holds the new
// manifest) or undoes an interrupted one, and removes its staging folder and any manifest copy it
// left in the bundle. Neither moves nor removes anything that is not the installation's own: a file
// or folder of the user's in an entry to be put back or removed is refused, naming it, and a
// folder named like a staging folder without its layout is refused, naming it, not recovered.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Status.h"
#include "install/ModelIntegrity.h"

namespace velmora::inference {

// Test seam: called after each block of a model file was copied and hashed, with the source path
// and the 0-based block index.
using RuntimeCopyObserver = std::function<void(const std::filesystem::path& source, uint64_t block)>;

// Test seam: called at each step of putting the staged runtime in place: "journal" (written, no
// entry swapped yet), "moved aside <entry>" (where the file system cannot exchange: the old folder
// is in the staging folder, the new one not yet in its place), "placed <entry>" after each entry, "read back" (the new
// manifest is on disk beside the bundle's, about to be checked against the tree) and "complete" (the bundle holds the
// new manifest; only the staging folder is left to remove).
using RuntimeInstallStepObserver = std::function<void(const std::string& step)>;

// Test seam: stands in for renameat2(2) (flags 0, RENAME_EXCHANGE or RENAME_NOREPLACE) wherever a
// runtime entry is moved into place, aside or back; returns 0, or -1 with errno set.
using RuntimeEntryRename =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)>;

// A RuntimeEntryRename for the tests: moves an entry as on a file system that can neither exchange
// two entries nor refuse to replace one (any flag fails with EINVAL).
int RenameWithoutExchange(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags);

// Called once, with the lock file, when another installation holds it and this one starts waiting.
using RuntimeLockWaitNotice = std::function<void(const std::filesystem::path& lock_file)>;

struct RuntimeInstallation {
    std::filesystem::path model_directory;    // holds exactly the approved files
    std::filesystem::path support_directory;  // ".../Orrenby/Velmora"
    std::filesystem::path bundle_directory;   // ".../Velmora.ofx.bundle"
    std::vector<ApprovedModelRow> models;     // the approved set, in table order
    std::string model_set_sha256;             // identifies the set in "model-manifest.json"
    bool synthetic = false;
    RuntimeCopyObserver copy_observer;
    RuntimeInstallStepObserver step_observer;
    RuntimeLockWaitNotice lock_wait_notice;
    RuntimeEntryRename entry_rename;
};

// Installs the runtime. On failure the message names the first file or folder that stopped it and
// nothing below the support folder or in the bundle has changed.
Status InstallRuntime(const RuntimeInstallation& installation);

}  // namespace velmora::inference
