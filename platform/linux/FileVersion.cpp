// A program's version and maker come from the package that installed it:
// dpkg's file lists name the package, its status entry the version, the
// maintainer and the description. A file no package owns has no version, as
// a Windows program without a version resource.
#include "platform/FileVersion.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "platform/FsPath.h"
#include "platform/linux/Host.h"

namespace platform::sys {

namespace {

// The names a path may be listed under: merged /usr lists /bin/x as /usr/bin/x or the reverse.
std::vector<std::string> ListedNames(const std::string& path) {
    std::vector<std::string> names{path};
    for (const char* merged : {"/usr/bin/", "/usr/sbin/", "/usr/lib/", "/usr/lib64/"})
        if (path.rfind(merged, 0) == 0) names.push_back(path.substr(4));
    for (const char* old : {"/bin/", "/sbin/", "/lib/", "/lib64/"})
        if (path.rfind(old, 0) == 0) names.push_back("/usr" + path);
    return names;
}

// The package whose file list holds the path ("name" of "name.list" or "name:arch.list").
std::string OwningPackage(const std::string& path) {
    const auto names = ListedNames(path);
    const std::string info = host::Under("/var/lib/dpkg/info/");
    DIR* dir = opendir(info.c_str());
    if (!dir) return "";
    std::string owner;
    while (const dirent* d = readdir(dir)) {
        const std::string file = d->d_name;
        if (file.size() < 6 || file.compare(file.size() - 5, 5, ".list") != 0) continue;
        std::ifstream list(info + file);
        for (std::string line; owner.empty() && std::getline(list, line);)
            for (const auto& n : names)
                if (line == n) owner = file.substr(0, file.size() - 5);
        if (!owner.empty()) break;
    }
    closedir(dir);
    return owner.substr(0, owner.find(':'));
}

// The status entry's fields of an installed package.
std::map<std::string, std::string> PackageFields(const std::string& package) {
    std::ifstream status(host::Under("/var/lib/dpkg/status"));
    std::map<std::string, std::string> fields;
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
        if (line.empty()) {
            if (mine) return fields;
            fields.clear();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') continue;  // a field's further lines
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        fields[name] = value;
        if (name == "Package") mine = value == package;
    }
    return mine ? fields : std::map<std::string, std::string>{};
}

// Version strings by their resource names, from the package's fields.
std::optional<std::map<std::string, std::string>> Strings(const std::string& filePath) {
    const std::string path = FsPath(filePath).string();
    const std::string package = OwningPackage(path);
    if (package.empty()) return std::nullopt;
    auto fields = PackageFields(package);
    if (fields.empty()) return std::nullopt;
    std::string maker = fields["Maintainer"];
    maker = maker.substr(0, maker.find(" <"));
    const std::string base = path.substr(path.find_last_of('/') + 1);
    return std::map<std::string, std::string>{
        {"FileVersion", fields["Version"]}, {"ProductVersion", fields["Version"]}, {"CompanyName", maker},
        {"ProductName", package},           {"FileDescription", fields["Description"]},
        {"OriginalFilename", base},         {"InternalName", base},
    };
}

}  // namespace

std::optional<std::string> VersionString(const std::string& filePath, const std::string& name) {
    const auto strings = Strings(filePath);
    if (!strings) return std::nullopt;
    const auto it = strings->find(name);
    return it == strings->end() ? std::string() : it->second;
}

std::optional<std::vector<std::string>> TranslatedVersionStrings(const std::string& filePath,
                                                                 const std::vector<std::string>& names) {
    const auto strings = Strings(filePath);
    if (!strings) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& n : names) {
        const auto it = strings->find(n);
        out.push_back(it == strings->end() ? std::string() : it->second);
    }
    return out;
}

// A program is a file its owner may run that the loader or a script's
// interpreter starts: an ELF image or a "#!" line.
ImageShellFacts DescribeImage(const std::string& filePath, bool withTypeName) {
    ImageShellFacts facts;
    const std::string path = FsPath(filePath).string();
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return facts;
    char head[4] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const bool elf = in.gcount() == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool script = in.gcount() >= 2 && head[0] == '#' && head[1] == '!';
    facts.executable = (st.st_mode & 0111) != 0 && (elf || script);
    if (withTypeName) facts.fileType = elf ? (facts.executable ? "Program" : "Library") : script ? "Script" : "File";
    return facts;
}

}  // namespace platform::sys
