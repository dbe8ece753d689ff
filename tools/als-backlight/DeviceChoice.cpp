/*
 * Picks one backlight from a list of candidates, either the one asked for by name or the best by
 * rank. A given name settles the matter alone: its entry is used or the call fails, with no
 * fallback to another device. Otherwise one pass keeps the best usable entry so far. The caller's
 * name is written only on success.
 */
#include "DeviceChoice.h"

#include "Numbers.h"

namespace alsbl {

namespace {

// The kernel's order (Documentation/ABI/stable/sysfs-class-backlight): lower comes first.
int rankOf(const std::string& type) {
    // The type is held as read, newline included, so it is trimmed before the comparisons.
    const std::string_view t = alslight::trimBlanks(type);
    if (t == "firmware") return 0;
    if (t == "platform") return 1;
    if (t == "raw") return 2;
    // An empty or unknown type still takes part, behind the three known ones.
    return 3;
}

bool isDdcci(const std::string& name) { return name.rfind("ddcci", 0) == 0; }

}  // namespace

int chooseBacklight(const std::vector<BacklightEntry>& entries, const std::string& wanted,
                    const std::string& classDir, std::string* name, std::string* error) {
    if (!wanted.empty()) {
        for (const BacklightEntry& entry : entries) {
            if (entry.name != wanted) continue;
            if (!entry.usable) {
                *error = "no backlight " + wanted + " under " + classDir +
                         " (its max_brightness cannot be read)";
                return -1;
            }
            *name = entry.name;
            return 0;
        }
        *error = "no backlight " + wanted + " under " + classDir;
        return -1;
    }
    const BacklightEntry* best = nullptr;
    bool externalOnly = false;
    for (const BacklightEntry& entry : entries) {
        if (!entry.usable) continue;
        if (isDdcci(entry.name)) {
            // Matters only when nothing else is found: it then selects the message that suggests
            // naming the monitor.
            externalOnly = true;
            continue;
        }
        // The tie-break on the name makes the result independent of the order of the list. It
        // compares bytes, not numbers: panel10 comes before panel2.
        if (best == nullptr || rankOf(entry.type) < rankOf(best->type) ||
            (rankOf(entry.type) == rankOf(best->type) && entry.name < best->name)) {
            best = &entry;
        }
    }
    if (best == nullptr) {
        *error = externalOnly ? "only external monitors (ddcci) under " + classDir +
                                        ": name one with --backlight to drive it"
                              : "no backlight under " + classDir;
        return -1;
    }
    *name = best->name;
    return 0;
}

}  // namespace alsbl
