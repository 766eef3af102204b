/*
 * Deleter letting std::unique_ptr close a directory stream with closedir.
 */
#pragma once
#include <dirent.h>

namespace cv::update_download {
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace cv::update_download
