// The database file of the run, by name: the state of the run's file, the
// name given resolved once, before the build starts, to a directory held
// open and a name in it that is no link, the user's own link at the name,
// and names beside it.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "compdb/db.h"

run_options options;
uint32_t entry_count;
int db_error;
db_state db;

// A descriptor of a directory that is only searched and written in.
#ifdef O_PATH
#define DIR_FLAGS (O_PATH | O_DIRECTORY | O_CLOEXEC)
#else
#define DIR_FLAGS (O_RDONLY | O_DIRECTORY | O_CLOEXEC)
#endif

// Resolves path, through every symbolic link in its last component, to a
// directory descriptor and a name in it that is not a link.  -1 with errno
// on failure.
int
resolve_target(const char *path, int *dirp, malloc_ptr<char> *namep)
{
	char link[PATH_MAX];
	std::string p = path;
	int dir = AT_FDCWD;
	struct stat sb;

	for (int links = 0;; links++) {
		size_t slash = p.rfind('/');
		std::string up = slash == std::string::npos ? "." :
		    p.substr(0, slash + 1);
		std::string name = slash == std::string::npos ? p :
		    p.substr(slash + 1);
		int next;

		if (name.empty() || name == "." || name == "..") {
			errno = EISDIR;
			break;
		}
		if ((next = openat(dir, up.c_str(), DIR_FLAGS)) == -1)
			break;
		if (dir != AT_FDCWD)
			close(dir);
		dir = next;
		bool missing = fstatat(dir, name.c_str(), &sb,
		    AT_SYMLINK_NOFOLLOW) == -1;
		if (missing && errno != ENOENT)
			break;
		if (missing || !S_ISLNK(sb.st_mode)) {
			namep->reset(strdup(name.c_str()));
			if (*namep == nullptr)
				break;
			*dirp = dir;
			return 0;
		}
		ssize_t n = readlinkat(dir, name.c_str(), link, sizeof(link));
		if (n == -1)
			break;
		if ((size_t)n == sizeof(link) || links == 40) {
			errno = (size_t)n == sizeof(link) ? ENAMETOOLONG : ELOOP;
			break;
		}
		p.assign(link, (size_t)n);
	}
	int saved = errno;
	if (dir != AT_FDCWD)
		close(dir);
	errno = saved;
	return -1;
}

bool
name_holds(const struct stat *sb)
{
	struct stat named;

	return fstatat(db.dir, db.name.get(), &named,
	    AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == sb->st_dev &&
	    named.st_ino == sb->st_ino;
}

// The user's own symbolic link at the name given, if it is one.
void
note_user_link(void)
{
	char text[PATH_MAX];
	const char *slash = strrchr(options.output, '/');
	const char *name = slash != nullptr ? slash + 1 : options.output;
	std::string up = slash != nullptr ?
	    std::string(options.output, slash + 1) : ".";
	struct stat sb;
	ssize_t n;
	int dir;

	if ((dir = openat(AT_FDCWD, up.c_str(), DIR_FLAGS)) == -1)
		return;
	if (fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) == -1 ||
	    !S_ISLNK(sb.st_mode) ||
	    (n = readlinkat(dir, name, text, sizeof(text))) <= 0 ||
	    (size_t)n == sizeof(text) ||
	    (db.link_name = malloc_ptr<char>(strdup(name))) == nullptr) {
		close(dir);
		return;
	}
	db.link_dir = dir;
	db.link_text.assign(text, (size_t)n);
}

// A name beside base that nothing is likely to hold: base, a dot and six
// random letters.
std::string
temp_name(const char *base)
{
	static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
	    "abcdefghijklmnopqrstuvwxyz0123456789";
	std::string tmp = std::string(base) + ".";

	for (int i = 0; i < 6; i++)
		tmp += letters[arc4random_uniform(sizeof(letters) - 1)];
	return tmp;
}
