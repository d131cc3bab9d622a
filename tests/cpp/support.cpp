/*
 * Test fixtures for scratch folders, hand-built trees, checksummed byte images and forked
 * children. TempDir makes a folder with mkdtemp, fills it through dir, file and symlink relative
 * to its path, and on destruction reopens every locked folder before removing everything.
 * TreeBuilder and make_tree collect Folder records in the order of add, each with its own entry in
 * the name store, and hand them to Tree::from_parts with the files, reclaimable sizes and links.
 * in_child and child_report fork so that process-wide changes stay in the child, which reports
 * through its exit status or a pipe.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tallmap {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/tallmap-test-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  path = made;
  // mkdtemp creates the folder with mode 0700; widening it to 0755 lets a child that dropped to
  // nobody search it.
  chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  if (path.empty()) return;
  // Tests lock folders; give them back so that a non-root run can remove them.
  std::error_code ec;
  // The error_code overloads and skip_permission_denied keep a locked folder from throwing. Each
  // real folder, but not a link to one, is made 0755 in the loop body, before the increment
  // descends into it, so its contents can be reached and later removed.
  for (auto& e :
       fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) chmod(e.path().c_str(), 0755);
  chmod(path.c_str(), 0755);
  fs::remove_all(path, ec);
}

// For "a/b/c" the loop makes "a" and then "a/b", ignoring failures such as EEXIST. Only the final
// mkdir must succeed, so rel itself has to be new.
void TempDir::dir(std::string_view rel) const {
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1))
    mkdir(at(rel.substr(0, slash)).c_str(), 0755);  // already there is fine
  ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel << ": " << strerror(errno);
}

void TempDir::file(std::string_view rel, size_t bytes) const {
  // O_TRUNC makes an existing file exactly `bytes` long, filled with 'x'; the one write must take
  // all of it.
  int fd = open(at(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << rel;
  std::string data(bytes, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())) << rel;
  close(fd);
}

void TempDir::symlink(std::string_view rel, const std::string& target) const {
  ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
}

uint64_t TempDir::blocks(std::string_view rel) const {
  // An empty rel measures the scratch folder itself, because at("") would add a trailing slash.
  return allocated_bytes(rel.empty() ? path : at(rel));
}

uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << path << ": " << strerror(errno);
    return 0;
  }
  // On Linux st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks
  // give 4096 bytes.
  return uint64_t(st.st_blocks) * 512;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

Folder folder_record(uint64_t own, FolderId parent, NameId name, uint32_t ino, uint8_t flags,
                     uint16_t errnum) {
  Folder f;
  f.own = own;
  f.parent = parent;
  f.name = name;
  f.ino = ino;
  f.flags = flags;
  f.errnum = errnum;
  return f;
}

TreeBuilder::TreeBuilder(std::string_view root, uint64_t own, uint8_t flags, uint16_t errnum) {
  // The root always gets NO_PARENT and ino 1, which is its id 0 plus one.
  folders.push_back(folder_record(own, NO_PARENT, *names->append(root), 1, flags, errnum));
}

FolderId TreeBuilder::add(FolderId parent, std::string_view name, uint64_t own, uint8_t flags,
                          uint16_t errnum) {
  // The id is the index in folders: the root is 0, so the third add returns 3 and stores ino 4.
  FolderId id = FolderId(folders.size());
  folders.push_back(folder_record(own, parent, *names->append(name), id + 1, flags, errnum));
  return id;
}

void TreeBuilder::file(FolderId folder, std::string name, uint64_t size) {
  files.push_back(LargeFile{.size = size, .folder = folder, .name = std::move(name)});
}

std::shared_ptr<Tree> TreeBuilder::build(bool stopped) const {
  return Tree::from_parts(folders, files, reclaimable, names, links, next_stamp(), stopped);
}

std::shared_ptr<Tree> make_tree(const std::vector<TreeRow>& rows, std::vector<LargeFile> large,
                                bool stopped) {
  // rows.at(0) throws on an empty table instead of reading past it. Row 0's parent field is
  // ignored, and later rows take ids 1, 2 and so on in order, so a row's parent refers to another
  // row's index.
  const TreeRow& root = rows.at(0);
  TreeBuilder b(root.name, root.own, root.flags, root.errnum);
  for (size_t i = 1; i < rows.size(); ++i)
    b.add(rows[i].parent, rows[i].name, rows[i].own, rows[i].flags, rows[i].errnum);
  b.files = std::move(large);
  return b.build(stopped);
}

void reseal(Bytes& b) {
  // An image shorter than 4 bytes has no room for a checksum and is left unchanged. The CRC-32
  // covers every byte but the last four and is stored there.
  if (b.size() < 4) return;
  uint32_t c = uint32_t(crc32(0, b.data(), uInt(b.size() - 4)));
  poke32(b, b.size() - 4, c);
}

void poke32(Bytes& b, size_t at, uint32_t v) {
  // at + 3 must lie inside b. For example, 0x11223344 is written as the bytes 44 33 22 11.
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

int in_child(const std::function<int()>& fn) {
  std::fflush(nullptr);  // as in child_report
  pid_t pid = fork();
  if (pid < 0) return -1;
  // _Exit skips atexit handlers and stdio flushing. fn's return value becomes the exit status, of
  // which only the low 8 bits survive.
  if (pid == 0) std::_Exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL (signal 9) gives CHILD_KILLED + 9 = 1009.
  return WIFEXITED(status) ? WEXITSTATUS(status) : CHILD_KILLED + WTERMSIG(status);
}

std::string child_report(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  // A child must not inherit unwritten output of earlier tests: whatever
  // flushes it there would write it to the child's standard output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(p[0]);
    std::string r = body();
    // A failed write exits with 3, which the parent turns into a "child failed: " report.
    if (write(p[1], r.data(), r.size()) < 0) _exit(3);
    _exit(0);
  }
  close(p[1]);
  // Read before waiting: a long report must not fill the pipe and stall the child.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + out;
  return out;
}

bool drop_to_nobody() {
  struct passwd* pw = getpwnam("nobody");
  if (!pw) return false;
  // Supplementary groups are cleared first, and the group changes before the user, because after
  // setuid the process no longer has the privilege to change either.
  return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

}  // namespace tallmap
