// blocksync-record: the metrics drop-in runs it as root after every run of
// a blocksync unit (ExecStopPost=+). It adds systemd's result to the unit's
// metrics file, records a run the tool could not record itself (stopped by
// the unit's timeout, a unit that never started), and publishes the file for
// node_exporter, unless another unit's file already carries its series.
//
//   blocksync-record UNIT STATE_FILE DIRECTORY
//
// UNIT is the unit's name without ".service" (%N), which names the settings
// file's config label and the mode; DIRECTORY is
// node_exporter's, where the file goes as UNIT.prom, mode 0644.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/owned.h"
#include "base/text.h"
#include "run/metrics.h"

namespace {

// Far beyond any metrics file this tool writes.
constexpr size_t kMaxMetricsFile = size_t{1} << 20;

using Directory = std::unique_ptr<DIR, FreeWith<closedir>>;

// What a unit's name says: the settings file's config label and the mode,
// or nothing for a unit whose runs record nothing (the dry run's).
struct UnitKind {
  std::string config, mode;
};

std::optional<UnitKind> kindOfUnit(std::string_view unit) {
  if (unit == "blocksync") return UnitKind{"blocksync", "set"};
  // The watcher writes a metrics file of its own.
  if (unit == "blocksync-watch") return UnitKind{"blocksync", ""};
  const std::pair<std::string_view, const char*> templates[] = {{"blocksync@", "set"},
                                                                {"blocksync-del@", "del"},
                                                                {"blocksync-check@", ""},
                                                                {"blocksync-watch@", ""}};
  for (const auto& [prefix, mode] : templates)
    if (unit.starts_with(prefix) && unit.size() > prefix.size())
      // The instance as the settings file's name holds it (%i), escapes and all.
      return UnitKind{std::string(unit.substr(prefix.size())), mode};
  return std::nullopt;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The status of a run the tool did not end itself, as a shell gives it;
// nothing for a run that ended with one of the tool's own statuses, which
// it recorded.
std::optional<int> statusNotRecorded(const std::string& code, const std::string& status) {
  if (code == "exited") {
    int number = std::atoi(status.c_str());
    if (number >= 0 && number <= 5) return std::nullopt;
    return number;
  }
  for (int number = 1; number < NSIG; ++number) {
    const char* name = sigabbrev_np(number);
    if (name && status == name) return 128 + number;
  }
  return 128;  // killed by a signal systemd did not name
}

// Returns the other files of directory that carry a series of kind's
// config and mode, for the line that refuses to publish beside them.
std::string carriedElsewhere(const std::string& directory, const std::string& own,
                             const UnitKind& kind) {
  Directory dir(opendir(directory.c_str()));
  std::string found;
  for (dirent* entry; dir && (entry = readdir(dir.get()));) {
    std::string name = entry->d_name;
    if (name == own || !name.ends_with(".prom")) continue;
    std::string path = directory;
    path.append("/").append(name);
    std::string text, ignored;
    if (!readRegularFile(path, kMaxMetricsFile, &text, &ignored)) continue;
    // Series without a mode (the list's counts) are set mode's.
    for (const auto& [config, mode] : seriesOwners(text)) {
      if (config == kind.config && (mode.empty() ? "set" : mode) == kind.mode) {
        found += (found.empty() ? "" : ", ") + name;
        break;
      }
    }
  }
  return found;
}

int record(std::string_view unit, const std::string& stateFile, const std::string& directory) {
  const std::optional<UnitKind> kind = kindOfUnit(unit);
  if (!kind) {
    std::fprintf(stderr, "blocksync-record: %s is no blocksync unit\n", printable(unit).c_str());
    return 1;
  }
  if (kind->mode.empty()) return 0;  // a dry run and the watcher record nothing here
  const std::string published = std::string(unit) + ".prom";
  if (std::string others = carriedElsewhere(directory, published, *kind); !others.empty()) {
    std::fprintf(stderr,
                 "blocksync-record: %s not published: %s already carries config=\"%s\" "
                 "mode=\"%s\", so two units run one settings file; keep one of them\n",
                 printable(published).c_str(), printable(others).c_str(),
                 printable(kind->config).c_str(), kind->mode.c_str());
    return 1;
  }
  UnitRecord run = {kind->config, kind->mode, variable("SERVICE_RESULT")};
  if (run.result.empty()) run.result = "unknown";
  run.status = statusNotRecorded(variable("EXIT_CODE"), variable("EXIT_STATUS"));
  run.endedAt = secondsSinceEpoch();
  std::string previous, err;
  if (!readRegularFile(stateFile, kMaxMetricsFile, &previous, &err)) previous.clear();
  const std::string text = unitMetricsText(run, previous);
  // The state file keeps what was published: the next run carries it on.
  if (!replaceFile(stateFile, text, &err))
    std::fprintf(stderr, "blocksync-record: %s was not updated: %s\n", printable(stateFile).c_str(),
                 printable(err).c_str());
  if (!replaceFile(directory + "/" + published, text, &err)) {
    std::fprintf(stderr, "blocksync-record: %s/%s not published: %s\n",
                 printable(directory).c_str(), printable(published).c_str(),
                 printable(err).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("Usage: blocksync-record UNIT STATE_FILE DIRECTORY\n", stderr);
    return 2;
  }
  try {
    return record(argv[1], argv[2], argv[3]);
  } catch (const std::bad_alloc&) {
    std::fputs("blocksync-record: out of memory\n", stderr);
    return 1;
  }
}
