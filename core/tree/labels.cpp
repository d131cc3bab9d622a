// Folder labels from one fixed rule table: folder names of well-known
// tools (some needing a marker file), the cache tag file, and a list of
// well-known large folders compared by canonical path.
#include "core/tree/labels.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/sys/fd.h"
#include "core/sys/path.h"
#include "core/sys/text.h"
#include "core/tree/queries.h"

namespace tallmap {
namespace {

// First match wins, so order matters ("target" beside Cargo.toml is cargo
// even when a pom.xml sits there too).
// clang-format off: one row per rule reads better than the formatter's reflow.
constexpr NameRule NAME_RULES[] = {
    {"node_modules", Cond::None, {},
     "cache: npm",
     "npm install rebuilds it"},
    {"bower_components", Cond::None, {},
     "cache: bower",
     "bower install rebuilds it"},
    {".next", Cond::None, {},
     "cache: next.js",
     "Next.js build output: next build rebuilds it"},
    {".nuxt", Cond::None, {},
     "cache: nuxt",
     "Nuxt build output: nuxt build rebuilds it"},
    {".svelte-kit", Cond::None, {},
     "cache: sveltekit",
     "SvelteKit build output: rebuilt on the next build"},
    {".turbo", Cond::None, {},
     "cache: turborepo",
     "Turborepo cache: rebuilt on the next build"},
    {".parcel-cache", Cond::None, {},
     "cache: parcel",
     "Parcel cache: rebuilt on the next build"},
    {".angular", Cond::None, {},
     "cache: angular",
     "Angular CLI cache: rebuilt on the next build"},
    {".docusaurus", Cond::None, {},
     "cache: docusaurus",
     "Docusaurus build cache: rebuilt on the next build"},
    {".expo", Cond::None, {},
     "cache: expo",
     "Expo cache: rebuilt on the next start"},
    {"target", Cond::Beside, {"Cargo.toml"},
     "cache: cargo",
     "Rust build output: cargo build rebuilds it"},
    {"target", Cond::Beside, {"pom.xml"},
     "cache: maven",
     "Maven build output: mvn package rebuilds it"},
    {".gradle", Cond::None, {},
     "cache: gradle",
     "Gradle caches: rebuilt on the next build"},
    {"build", Cond::Beside, {"build.gradle", "build.gradle.kts"},
     "cache: gradle",
     "Gradle build output: rebuilt on the next build"},
    {"__pycache__", Cond::None, {},
     "cache: python",
     "Python bytecode: rebuilt on import"},
    {".pytest_cache", Cond::None, {},
     "cache: pytest",
     "pytest cache: rebuilt on the next run"},
    {".mypy_cache", Cond::None, {},
     "cache: mypy",
     "mypy cache: rebuilt on the next run"},
    {".ruff_cache", Cond::None, {},
     "cache: ruff",
     "ruff cache: rebuilt on the next run"},
    {".tox", Cond::None, {},
     "cache: tox",
     "tox environments: rebuilt on the next run"},
    {".nox", Cond::None, {},
     "cache: nox",
     "nox environments: rebuilt on the next run"},
    {".ipynb_checkpoints", Cond::None, {},
     "cache: jupyter",
     "Jupyter autosaves of notebooks you have saved since"},
    {".venv", Cond::Inside, {"pyvenv.cfg"},
     "cache: venv",
     "a Python virtualenv: recreate it from the project's requirements"},
    {"venv", Cond::Inside, {"pyvenv.cfg"},
     "cache: venv",
     "a Python virtualenv: recreate it from the project's requirements"},
    {"DerivedData", Cond::None, {},
     "cache: xcode",
     "Xcode build output: rebuilt on the next build"},
    {"Pods", Cond::Beside, {"Podfile"},
     "cache: cocoapods",
     "CocoaPods dependencies: pod install restores them"},
    {".build", Cond::Beside, {"Package.swift"},
     "cache: swiftpm",
     "Swift package build output: swift build rebuilds it"},
    {".dart_tool", Cond::None, {},
     "cache: dart",
     "Dart tool cache: rebuilt by dart pub get"},
    {"_build", Cond::Beside, {"mix.exs"},
     "cache: elixir",
     "Elixir build output: mix compile rebuilds it"},
    {"deps", Cond::Beside, {"mix.exs"},
     "cache: elixir",
     "Elixir dependencies: mix deps.get restores them"},
    {".stack-work", Cond::None, {},
     "cache: stack",
     "Haskell Stack build output: stack build rebuilds it"},
    {"dist-newstyle", Cond::None, {},
     "cache: cabal",
     "Cabal build output: cabal build rebuilds it"},
    {".terraform", Cond::None, {},
     "cache: terraform",
     "Terraform providers and modules: terraform init restores them"},
    {".zig-cache", Cond::None, {},
     "cache: zig",
     "Zig build cache: rebuilt on the next build"},
    {".cache", Cond::None, {},
     "cache",
     "caches of command-line tools: rebuilt on demand"},
    {"Caches", Cond::ParentLibrary, {},
     "cache",
     "app caches: apps rebuild them, though some start slower once"},
};
// clang-format on

// clang-format off
constexpr PathRule PATH_RULES[] = {
    {"~/.Trash", "trash",
     "the Trash: empty it in Finder"},
    {"~/Downloads", "downloads",
     "downloaded files, often old installers and archives"},
    {"~/Library/Developer/Xcode/Archives", "xcode archives",
     "app archives: delete old ones in Xcode, Window > Organizer"},
    {"~/Library/Developer/Xcode/iOS DeviceSupport", "xcode device support",
     "debug symbols per iOS version: downloaded again when a device connects"},
    {"~/Library/Developer/CoreSimulator", "simulators",
     "iOS simulators and their data: xcrun simctl delete unavailable removes old ones"},
    {"~/Library/Application Support/MobileSync/Backup", "device backups",
     "iPhone and iPad backups: manage them in Finder, under the device"},
    {"~/Library/Containers/com.docker.docker", "docker",
     "Docker Desktop's disk image: docker system prune frees space in it"},
    {"~/Library/Mail", "mail",
     "Mail's copy of your messages and attachments"},
    {"~/Library/Messages", "messages",
     "Messages history and attachments: Settings > Messages can keep less"},
    {"~/Pictures/Photos Library.photoslibrary", "photos",
     "the Photos library: manage it in Photos, never in Finder"},
    {"~/Library/Android/sdk", "android sdk",
     "Android SDK and emulator images: manage them in Android Studio"},
    {"~/.rustup/toolchains", "rust toolchains",
     "Rust toolchains: rustup toolchain uninstall removes old ones"},
    {"~/.cargo/registry", "cargo registry",
     "downloaded crates: cargo downloads them again when needed"},
    {"~/.npm", "npm cache",
     "npm's download cache: npm cache clean --force empties it"},
    {"~/go/pkg/mod", "go modules",
     "the Go module cache: go clean -modcache empties it"},
    {"~/.ollama/models", "ollama models",
     "Ollama model weights: ollama rm removes one"},
    {"/private/var/vm", "swap",
     "swap and the sleep image: managed by macOS"},
    {"/private/var/folders", "temporary",
     "per-user temporary files and caches: macOS cleans them up"},
};
// clang-format on

constexpr std::string_view TAG_FILE = "CACHEDIR.TAG";
constexpr std::string_view TAG_SIGNATURE = "Signature: 8a477f597d28d172789f06886806bc55";
constexpr std::string_view TAG_TEXT = "cache";
constexpr std::string_view TAG_WHY =
    "the tool that made it marked it a cache (CACHEDIR.TAG): rebuilt on demand";

// Path components, leaving out empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out = split_nonempty(path, '/');
  std::erase(out, std::string_view("."));
  return out;
}

// The last ordinary component: nothing for "/", "." or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// The folder holding `path`; "" (the working folder) for a single relative
// component, nothing when there is no ordinary last component to drop.
std::optional<std::string> parent_of(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  std::string out = path.starts_with('/') ? "/" : "";
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// What the name rules look at for one folder.
struct Inputs {
  std::string_view name;                        // the folder's name (the root's last component)
  std::optional<std::string> parent_path;       // the root's parent as passed, for the root
  bool has_parent = false;                      // there is a parent folder to look in
  std::optional<std::string_view> parent_name;  // the parent's last component
};

Inputs inputs_of(const Tree& tree, FolderId id) {
  Inputs in;
  if (id == 0) {
    std::string_view root = tree.name_bytes(tree.folder(0).name);
    in.name = last_component(root).value_or(root);
    in.parent_path = parent_of(root);
    in.has_parent = in.parent_path.has_value();
    if (in.parent_path) in.parent_name = last_component(*in.parent_path);
  } else {
    in.name = tree.name_bytes(tree.folder(id).name);
    in.has_parent = true;
    FolderId parent = tree.folder(id).parent;
    std::string_view parent_name = tree.name_bytes(tree.folder(parent).name);
    in.parent_name = parent == 0 ? last_component(parent_name) : parent_name;
  }
  return in;
}

// Errors that say nothing is there to find.
bool denies_presence(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR || errnum == ENAMETOOLONG || errnum == ELOOP;
}

constexpr int LOOK_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A descriptor to look into folder `id` with, reached from the root one
// name at a time without following links, so that no path grows past what
// the system resolves and nothing below the root leads elsewhere.
Result<Fd> open_to_look(const Tree& tree, FolderId id) {
  const std::string& canonical = tree.root().canonical;
  std::string base = canonical.empty() ? std::string(tree.name_bytes(0)) : canonical;
  if (base.find('\0') != base.npos) return Error::from_errno(EINVAL);
  Result<Fd> at = open_at(AT_FDCWD, base.c_str(), LOOK_FLAGS);
  std::vector<FolderId> chain;
  for (FolderId f = id; f != 0; f = tree.folder(f).parent) chain.push_back(f);
  for (size_t i = chain.size(); at && i-- > 0;) {
    std::string name(tree.name_bytes(tree.folder(chain[i]).name));
    if (!is_entry_name(name)) return Error::from_errno(EINVAL);
    at = open_at(at->get(), name.c_str(), LOOK_FLAGS | O_NOFOLLOW);
  }
  return at;
}

// The folder holding the root, as passed ("" is the working folder).
Result<Fd> open_root_parent(const std::string& parent) {
  if (parent.find('\0') != parent.npos) return Error::from_errno(EINVAL);
  return open_at(AT_FDCWD, parent.empty() ? "." : parent.c_str(), LOOK_FLAGS);
}

// A folder that cannot be opened holds the markers unless the reason
// denies there is anything there.
bool any_marker(const Result<Fd>& dir, const std::array<std::string_view, 2>& markers) {
  if (!dir) return !denies_presence(dir.error().code);
  for (std::string_view m : markers) {
    if (!m.empty() && marker_present(dir->get(), m)) return true;
  }
  return false;
}

bool name_rule_holds(const NameRule& rule, const Inputs& in, const Tree& tree, FolderId id) {
  if (in.name != rule.name) return false;
  switch (rule.cond) {
    case Cond::None: return true;
    case Cond::Beside:
      if (!in.has_parent) return false;
      return any_marker(
          id == 0 ? open_root_parent(*in.parent_path) : open_to_look(tree, tree.folder(id).parent),
          rule.markers);
    case Cond::Inside: return any_marker(open_to_look(tree, id), rule.markers);
    case Cond::ParentLibrary: return in.parent_name == std::string_view("Library");
  }
  return false;
}

bool path_rule_holds(const PathRule& rule, std::string_view canonical, const LabelContext& ctx) {
  if (!rule.path.starts_with('~')) return canonical == rule.path;
  if (!ctx.home) return false;
  std::string_view home = *ctx.home;
  std::string_view rest = rule.path.substr(1);
  // A home of "/" already ends in the separator the rule starts with.
  if (home.ends_with('/') && rest.starts_with('/')) rest.remove_prefix(1);
  return canonical.size() == home.size() + rest.size() && canonical.starts_with(home) &&
         canonical.ends_with(rest);
}

}  // namespace

std::span<const NameRule> name_rules() { return NAME_RULES; }
std::span<const PathRule> path_rules() { return PATH_RULES; }

bool marker_present(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  return !denies_presence(errno);
}

bool marker_present(int dirfd, std::string_view name) {
  std::string name_z(name);
  struct stat st;
  if (fstatat(dirfd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return !denies_presence(errno);
}

bool has_cache_tag(int dirfd) {
  // No following links below the root, and no blocking on a FIFO or
  // device that happens to carry the tag's name.
  Result<Fd> fd = open_at(dirfd, std::string(TAG_FILE).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return false;
  struct stat st;
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint8_t buf[TAG_SIGNATURE.size()];
  Result<size_t> got = read_up_to(fd->get(), buf);
  return got && *got == sizeof buf &&
         std::string_view(reinterpret_cast<const char*>(buf), sizeof buf) == TAG_SIGNATURE;
}

bool has_cache_tag(std::string_view dir) {
  std::string d(dir);
  if (d.find('\0') != d.npos) return false;
  Result<Fd> fd = open_at(AT_FDCWD, d.empty() ? "." : d.c_str(), LOOK_FLAGS);
  return fd && has_cache_tag(fd->get());
}

const LabelContext& label_context(const Tree& tree) {
  return tree.label_context([] {
    LabelContext ctx;
    if (const char* home = getenv("HOME")) {
      if (Result<std::string> canon = canonical_path(home)) ctx.home = std::move(*canon);
    }
    return ctx;
  });
}

std::optional<Label> label(const Tree& tree, FolderId id) {
  if (id >= tree.folder_count() || (tree.folder(id).flags & GONE)) {
    return std::nullopt;
  }
  Inputs in = inputs_of(tree, id);
  for (const NameRule& rule : NAME_RULES) {
    if (name_rule_holds(rule, in, tree, id))
      return Label{.tier = Tier::Cache, .text = rule.text, .why = rule.why};
  }
  if (Result<Fd> dir = open_to_look(tree, id); dir && has_cache_tag(dir->get()))
    return Label{.tier = Tier::Cache, .text = TAG_TEXT, .why = TAG_WHY};

  const std::string& root = tree.root().canonical;
  if (root.empty()) return std::nullopt;
  const LabelContext& ctx = label_context(tree);
  std::string canon = id == 0 ? root : join_path(root, tree.relative_path_bytes(id));
  for (const PathRule& rule : PATH_RULES) {
    if (path_rule_holds(rule, canon, ctx)) {
      return Label{.tier = Tier::Known, .text = rule.text, .why = rule.why};
    }
  }
  return std::nullopt;
}

Result<std::optional<Label>> label(const Tree& tree, FolderRef ref) {
  if (Result<void> checked = check_ref(tree, ref); !checked) return checked.error();
  return label(tree, ref.id);
}

}  // namespace tallmap
