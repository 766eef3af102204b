// The folder a running server really uses, proved before a reset wipes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cv/core/unique_fd.hpp"

namespace cv::service::detail {

namespace fs = std::filesystem;

struct ProvedFolder {
  cv::UniqueFd dir;  // the folder, opened as the server sees it
  fs::path shown;    // where it lies as we see it, for the texts
  fs::path given;    // the path the server was given, as the user wrote it
};

// The outcome: the folder, or why none could be proved.
struct FolderProof {
  std::optional<ProvedFolder> folder;
  std::string why;
  // No listener of the candidates was found: one starting may still come.
  bool none_yet = false;
};

// Among `candidates` (the unit's control group, the child's process group),
// the one process that holds every listening socket on `port`; its one
// `--data-dir` opened inside its own root (a relative one against its working
// folder), or `given` when the shell started it with that folder. The folder
// counts only when the key of its "admin.json", read through the descriptor,
// is accepted by that listener.
FolderProof prove_folder(const std::vector<pid_t>& candidates, std::uint16_t port, bool system_unit,
                         const std::optional<fs::path>& given = std::nullopt);

// The processes whose process group is `pgid`.
std::vector<pid_t> process_group_pids(pid_t pgid);

// The one value of `--data-dir` in a server's arguments (after argv[0]),
// in the "--data-dir value" and "--data-dir=value" forms; why not when it is
// missing, repeated or empty.
struct DataDirArg {
  std::optional<std::string> value;
  std::string why;
};
DataDirArg one_data_dir(const std::vector<std::string>& argv);

// Two descriptors of the same folder (device and inode).
bool same_folder(int a, int b);

}  // namespace cv::service::detail
