/*
 * Explains well-known dot files and folders in plain words, and finds the dot items in a scanned
 * tree. Explanations come from a fixed table, turned once into a map for lookup by name, with one
 * extra note for names that start with "._". The search walks the tree with its own stack, counts
 * each dot item it meets as a single match without entering it, and keeps the largest ones up to a
 * limit. The two halves are independent: an item counts as hidden by its leading dot, whether or
 * not the table explains it.
 */
#include "diskscan/HiddenItems.h"

#include <map>

#include "diskscan/LargestNodes.h"
#include "diskscan/TreeAccess.h"

namespace DiskScanKit::HiddenItems {
namespace {

// One table entry, made of plain pointers and a flag so that the whole table can be constexpr;
// notes() turns it into a HiddenItemNote.
struct Row {
  const char* name;
  const char* summary;
  // True where the summary says the contents come back by themselves, as for .npm or .DS_Store.
  // Folders that mix caches with settings or installed tools, such as .gradle and .cargo, are
  // false, because part of what they hold would be lost.
  bool rebuildsItself;
};

// Shared by the seven shell start-up files in the table, so a change of wording here reaches all
// of them.
constexpr const char* shellSettings =
    "Settings for your shell: commands it runs each time it starts. You or an installer wrote it, and nothing "
    "recreates it.";
// Shared by the zsh and bash history rows.
constexpr const char* shellHistory =
    "Your shell's record of the commands you have typed. Removing it loses that history.";

// Row order has no effect on lookup, since notes() sorts by name. Names are matched whole and with
// case, so each is written exactly as it appears on disk, leading dot included.
constexpr Row rows[] = {
    {".Trashes",
     "The Trash for this drive. Files deleted from it wait here, still using space on the drive, until the Trash is "
     "emptied while the drive is connected.",
     false},
    {".Trash",
     "Your Trash for this Mac's startup disk. Things you moved to the Trash wait here until you empty it, so empty "
     "the Trash from Finder rather than removing the folder.",
     false},
    {".Spotlight-V100",
     "Spotlight's search index for this drive. macOS rebuilds it if it goes, but that takes hours and keeps the disk "
     "busy, so leave it alone.",
     true},
    {".fseventsd",
     "A log of changes to files on this drive, which Time Machine and Spotlight read to find out what changed. Leave "
     "it alone.",
     false},
    {".DocumentRevisions-V100",
     "Earlier versions of documents on this drive, the ones that File > Revert To shows. macOS manages it, so leave "
     "it alone.",
     false},
    {".TemporaryItems",
     "Temporary files that apps keep on this drive while they work, for example while saving. macOS manages it, so "
     "leave it alone.",
     false},
    {".VolumeIcon.icns", "The custom icon this drive shows in Finder.", false},
    {".DS_Store",
     "Finder's view settings for this folder: icon positions, window size and sort order. Finder writes it again the "
     "next time the folder is opened.",
     true},
    {".localized", "An empty marker that tells Finder to show this folder's name in your language.", false},
    {".CFUserTextEncoding", "A few bytes recording your preferred text encoding and language. Leave it.", false},
    {".zshrc", shellSettings, false},
    {".zprofile", shellSettings, false},
    {".zshenv", shellSettings, false},
    {".zlogin", shellSettings, false},
    {".bashrc", shellSettings, false},
    {".bash_profile", shellSettings, false},
    {".profile", shellSettings, false},
    {".zsh_history", shellHistory, false},
    {".bash_history", shellHistory, false},
    {".oh-my-zsh",
     "The Oh My Zsh framework with its plugins and themes, which your shell settings load. Removing it uninstalls it "
     "and breaks that part of your setup.",
     false},
    {".ssh",
     "Your SSH keys and the list of servers you have connected to. A lost private key cannot be recovered.", false},
    {".gnupg", "Your GPG keys and trust settings. A lost private key cannot be got back.", false},
    {".aws",
     "Settings and access keys of the Amazon Web Services command line tools. A lost secret key cannot be downloaded "
     "again: a new one has to be made.",
     false},
    {".kube", "kubectl's settings: the Kubernetes clusters you use and their credentials.", false},
    {".config",
     "Settings for many command line tools, each in its own folder, mostly small files that you or your tools wrote. "
     "Judge each folder inside it on its own.",
     false},
    {".cache",
     "A shared cache that many command line tools use. Everything in it is meant to be disposable: each tool fills "
     "its own part again when it next needs it, though big downloads such as AI models take a while to come back.",
     true},
    {".local",
     "Commands and data of tools installed for you alone: bin holds the commands, including those of tools installed "
     "with pipx or uv, and share and state hold their data. It is not a cache: removing it uninstalls those tools.",
     false},
    {".git",
     "A Git repository: the project's full history, branches and settings. Without it the folder is only its current "
     "files, and anything never pushed elsewhere is lost.",
     false},
    {".vscode",
     "Visual Studio Code's folder. In your home folder it holds your installed extensions, which come back only with "
     "Settings Sync on; inside a project it holds that project's editor settings.",
     false},
    {".idea",
     "A JetBrains IDE's settings for this project: run configurations, code style and window layout. The IDE "
     "recreates only a default version.",
     false},
    {".build",
     "Build output of a package manager's builds: compiled products and the dependencies it fetched. The next build "
     "recreates it.",
     true},
    {".docker",
     "The docker command's settings: registry sign-ins, contexts and plugins. Images and containers are not kept "
     "here but in Docker Desktop's own disk image, so clean them up from Docker itself.",
     false},
    {".npm",
     "npm's download cache and logs. npm downloads packages again when a project needs them, so clearing it costs "
     "time on the next install and nothing else.",
     true},
    {".nvm",
     "Node.js versions installed with nvm, each with its global packages. Removing it uninstalls them all; nvm "
     "uninstall removes one version cleanly.",
     false},
    {".next", "Next.js build output and cache for this project. The next build or dev server recreates it.", true},
    {".gradle",
     "Gradle's working folder. Inside a project it is a build cache that Gradle recreates; in your home folder, "
     "caches and wrapper hold downloaded libraries and Gradle versions that it fetches again, while gradle.properties "
     "and init.d, if present, hold your settings.",
     false},
    {".m2",
     "Maven's folder. repository holds downloaded libraries, which Maven fetches again, plus what your own builds "
     "installed there; settings.xml, if present, holds your Maven settings and often repository passwords.",
     false},
    {".sdkman",
     "Kits and build tools installed with SDKMAN. Removing it uninstalls them; sdk uninstall removes one version "
     "cleanly.",
     false},
    {".android",
     "The Android tools' folder. avd holds your emulators and everything saved in them, usually most of its size, "
     "and debug.keystore signs your debug builds; neither comes back as it was. Delete emulators you no longer want "
     "from Android Studio's Device Manager.",
     false},
    {".cargo",
     "Cargo's folder. registry and git are download caches that fill again, but bin holds what cargo install "
     "installed and, with rustup, the cargo and rustc commands themselves, so removing the whole folder uninstalls "
     "the toolchain.",
     false},
    {".rustup",
     "Toolchains installed by rustup, one folder per version. Removing it uninstalls them until you install one "
     "again; rustup toolchain uninstall removes old versions cleanly.",
     false},
    {".nuget",
     "NuGet's folder for .NET. packages is a download cache that the next restore fills again; NuGet/NuGet.Config, "
     "if present, holds your package sources and any credentials for them.",
     false},
    {".pub-cache",
     "The package cache of the pub tool. Packages download again on the next pub get, though tools installed with "
     "pub global activate need activating again.",
     true},
    {".cocoapods",
     "CocoaPods' copies of the spec repositories it searches; the old master repository alone can take several "
     "gigabytes. The next pod install downloads what it needs again.",
     true},
    {".conda",
     "conda's folder for you: the list of known environments, and sometimes environments and a package cache of its "
     "own (envs, pkgs). Environments are not recreated by themselves; remove unwanted ones with conda env remove.",
     false},
    {".pyenv",
     "Python versions installed with pyenv. Removing it uninstalls them; pyenv uninstall removes one version "
     "cleanly.",
     false},
    {".venv",
     "A virtual environment: the project's own Python and installed packages, which can be reinstalled from the "
     "project's requirements.",
     false},
    {".rbenv",
     "Ruby versions installed with rbenv, with their gems. Removing it uninstalls them; rbenv uninstall removes one "
     "version cleanly.",
     false},
    {".gem",
     "Your gem folder: gems installed with --user-install, a cache of gem listings, and your credentials for the "
     "public gem-hosting website if you publish gems.",
     false},
};
// Adding or removing a row means changing this count too. It checks only the number: a repeated
// name would still compile.
static_assert(std::size(rows) == 49);

const std::map<std::string_view, HiddenItemNote>& notes() {
  // Built once (thread-safe static initialisation) and only read afterwards.
  static const std::map<std::string_view, HiddenItemNote> table = [] {
    // The keys are views of the string literals in `rows`, which live as long as the program, so
    // the map needs no copies of the names.
    std::map<std::string_view, HiddenItemNote> built;
    // emplace leaves an existing key alone, so if a name appeared twice the earlier row would win.
    for (const Row& row : rows) built.emplace(row.name, HiddenItemNote{row.summary, row.rebuildsItself});
    return built;
  }();
  return table;
}

// Kept apart from the table because it applies to a prefix with any file name after it, which an
// exact lookup cannot match.
const HiddenItemNote& finderInformation() {
  static const HiddenItemNote note{
      "Finder information for the file with the same name minus the ._ (tags, a custom icon, where it was downloaded "
      "from), kept beside it on drives such as FAT32 and exFAT that cannot store it directly. dot_clean merges these "
      "back into their files.",
      false};
  return note;
}

}  // namespace

// Tries the exact name first, then the "._" prefix, and gives nullopt for anything else, so a dot
// item without a note is a normal result. The note is returned by value, leaving the shared table
// untouched.
std::optional<HiddenItemNote> explanation(std::string_view name) {
  if (const auto found = notes().find(name); found != notes().end()) return found->second;
  // At least one character must follow the prefix: "._a" gets the note, while "._" alone has no
  // file to belong to and gets none.
  if (name.size() >= 3 && name.starts_with("._")) return finderInformation();
  return std::nullopt;
}

// Totals cover every dot item the walk meets, while `matches` holds at most `limit` of them.
// `root` itself is never tested, only what lies below it, so searching inside a folder that is
// itself hidden still works.
SearchResults results(const FileNode& root, std::int64_t limit) {
  return TreeAccess::shared().walk([&] {
    // A negative limit counts as 0, which still yields the totals but no matches.
    const std::int64_t size = std::max<std::int64_t>(limit, 0);
    LargestNodes largest(size);
    SearchResults found;
    TreeTurns turns;
    // The stack holds its nodes: an edit may run at a turn and free what it took out.
    FileNode::Children stack(root.children().begin(), root.children().end());
    while (!stack.empty()) {
      // Moving the pointer out before the pop keeps the node owned by this local, so it outlives
      // its place on the stack for the rest of the pass.
      const FileNode::Ptr node = std::move(stack.back());
      stack.pop_back();
      // Comes before the node's name and children are read, so an edit that runs during this step
      // is seen by the code below rather than cutting across it.
      turns.step();
      // A dot folder is taken whole and its children are not pushed. A .cache inside .config
      // therefore adds no second match and no bytes of its own, which keeps the same contents from
      // being counted twice.
      if (node->name().starts_with('.')) {
        ++found.totalMatched;
        found.totalBytes += node->totalBytes();
        // Skipped at limit 0, where there is nothing to keep and only the totals matter.
        if (size > 0) largest.offer(node, 0);
      } else if (node->isDirectory()) {
        // Only folders without a leading dot are opened. Their children are copied onto the stack
        // as owning pointers, and the last one pushed is visited next; an empty folder adds
        // nothing.
        stack.insert(stack.end(), node->children().begin(), node->children().end());
      }
    }
    found.matches = largest.sorted();
    // Compares the limit with the full count: limit 2 with 5 dot items is truncated, 5 with 5 is
    // not, and limit 0 is truncated only if something matched.
    found.truncated = size < found.totalMatched;
    // The loop ends only when the stack is empty, with no early stop, so no nodes are left over to
    // report here.
    found.unchecked = 0;
    return found;
  });
}

// For callers that need only the nodes. It does the same full walk as results() and drops the
// totals and the truncated flag, so a caller that needs those should call results() once instead
// of both.
std::vector<FileNode::Ptr> find(const FileNode& root, std::int64_t limit) { return results(root, limit).matches; }

}  // namespace DiskScanKit::HiddenItems
