/*
 * Builds a disposable folder tree for tests, with a home, a folder outside it and a media base,
 * and hands out FilesPlatform objects that point into it. The constructor makes the tree;
 * platform() and context() read env and media_bases at the time of the call, so a test changes
 * those fields first and asks for a context afterwards.
 */
#pragma once
// A home folder in a temporary tree, with the environment of the file service pointed at it.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/subprocess.hpp"
#include "tq-core/files/shared_roots.hpp"

namespace tq::core::files::testing {

namespace fs = std::filesystem;

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct HomeTree {
  tq::test::TempDir tmp;
  // Canonical because the temporary folder may itself lie behind a link, while the tests compare
  // resolved paths as plain strings. The members below start from root, so it must stay declared
  // before them and after tmp.
  std::string root = fs::canonical(tmp.path()).string();
  std::string home = root + "/home";
  std::string outside = root + "/outside";
  std::map<std::string, std::string> env{{"HOME", home}};
  std::vector<std::string> media_bases{root + "/media"};

  HomeTree() {
    // create_directory makes a single level, so a parent has to stand ahead of its children in
    // this list.
    for (const char* d : {"/home", "/home/Documents", "/home/Documents/AppData", "/home/AppData",
                          "/home/AppData2", "/home/.ssh", "/home/.quorvane", "/home/.quorvane/logs",
                          "/home/Documents/empty", "/outside", "/media", "/media/u"})
      fs::create_directory(root + d);
    write_file(home + "/file.txt", "hello");
    write_file(home + "/.quorvane/logs/app.log", "log line\n");
    write_file(outside + "/secret.txt", "secret");
    fs::create_directory_symlink(outside, home + "/out");
    fs::create_directory_symlink(home + "/.ssh", home + "/todot");
    fs::create_directory_symlink(home + "/Documents", home + "/todocs");
    fs::create_symlink(root + "/nope", home + "/broken");
    fs::create_symlink(outside + "/secret.txt", home + "/.quorvane/logs/escape.log");
  }

  std::shared_ptr<FilesPlatform> platform() const {
    auto p = std::make_shared<FilesPlatform>();
    // The lambda owns this copy, so later changes to env do not reach a platform already handed
    // out.
    auto vars = env;
    p->env = [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    p->user_name = [] { return std::optional<std::string>("u"); };
    p->media_bases = media_bases;
    return p;
  }
  SharedPathContext context() const { return shared_path_context(platform()); }
};

}  // namespace tq::core::files::testing
