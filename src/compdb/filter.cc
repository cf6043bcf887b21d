// --include and --exclude: which sources the database keeps, by the
// directories they lie in.  Paths are compared as text once made absolute
// and free of "." and "..": no link is followed, so that a build cannot
// move a source in or out of a directory by swapping a link.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "compdb/compdb.h"

std::string
normal_path(std::string_view path)
{
	std::string out;

	for (size_t at = 0; at < path.size();) {
		size_t end = path.find('/', at);
		if (end == std::string_view::npos)
			end = path.size();
		std::string_view part = path.substr(at, end - at);
		at = end + 1;
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			// Above the root is the root.
			size_t slash = out.rfind('/');
			out.erase(slash == std::string::npos ? 0 : slash);
			continue;
		}
		out.push_back('/');
		out.append(part);
	}
	return out.empty() ? "/" : out;
}

// Whether path lies in directory dir (both normal).
static bool
lies_under(std::string_view path, std::string_view dir)
{
	if (dir == "/")
		return true;
	return path.starts_with(dir) &&
	    (path.size() == dir.size() || path[dir.size()] == '/');
}

static bool
under_any(std::string_view path, const std::vector<std::string> &dirs)
{
	for (const std::string &dir : dirs)
		if (lies_under(path, dir))
			return true;
	return false;
}

bool
source_wanted(const char *directory, const char *file)
{
	if (options.include.empty() && options.exclude.empty())
		return true;
	std::string path = file[0] == '/' ? normal_path(file) :
	    normal_path(std::string(directory) + "/" + file);
	return (options.include.empty() || under_any(path, options.include)) &&
	    !under_any(path, options.exclude);
}

// The directory cctrace was started in, as the user names it: PWD where it
// names it (the path through the user's links, as the compilers' PWD gives
// it too), else the kernel's path.
static std::string
start_directory(void)
{
	const char *pwd = getenv("PWD");
	struct stat a, b;
	char cwd[PATH_MAX];

	if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &a) == 0 &&
	    stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
		return pwd;
	if (getcwd(cwd, sizeof(cwd)) == nullptr)
		return "";
	return cwd;
}

int
add_source_filter(std::vector<std::string> *dirs, const char *dir)
{
	static std::string start;
	char real[PATH_MAX];

	if (dir[0] == '\0') {
		errno = EINVAL;
		return -1;
	}
	if (dir[0] != '/' && start.empty() &&
	    (start = start_directory()).empty())
		return -1;
	std::string path = normal_path(dir[0] == '/' ? std::string(dir) :
	    start + "/" + dir);
	dirs->push_back(path);
	// A compiler that runs without PWD names its sources by the kernel's
	// path, through no link: the directory's real path counts as well.
	// It is taken now, before the build can change a link on the way.
	if (realpath(path.c_str(), real) != nullptr && path != real)
		dirs->push_back(real);
	return 0;
}
