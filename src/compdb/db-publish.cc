// The database written anew once the build has ended, under the name
// decided at start and in that directory only: a new file put in place, or
// where the directory takes none, the file rewritten in place; and the
// user's symbolic link put back.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

#include "compdb/db.h"

int
restore_user_link(void)
{
	char text[PATH_MAX];
	std::string tmp;
	ssize_t n;

	if (db.link_dir == -1)
		return 0;
	n = readlinkat(db.link_dir, db.link_name.get(), text, sizeof(text));
	if (n >= 0 && std::string_view(text, (size_t)n) == db.link_text)
		return 0;
	for (int tries = 0;; tries++) {
		tmp = temp_name(db.link_name.get());
		if (symlinkat(db.link_text.c_str(), db.link_dir,
		    tmp.c_str()) == 0)
			break;
		if (errno != EEXIST || tries == 100)
			return -1;
	}
	if (renameat(db.link_dir, tmp.c_str(), db.link_dir,
	    db.link_name.get()) == -1) {
		int saved = errno;
		unlinkat(db.link_dir, tmp.c_str(), 0);
		errno = saved;
		return -1;
	}
	return 1;
}

// Gives the new file the owner and mode the file had at start, or a mode
// less open where its group cannot be kept.
static int
give_mode(int fd)
{
	mode_t mode = db.start_sb.st_mode & 0777;

	// Only root gives a file to another user; others keep the group
	// where they belong to it.
	if (fchown(fd, db.start_sb.st_uid, db.start_sb.st_gid) == -1 &&
	    fchown(fd, (uid_t)-1, db.start_sb.st_gid) == -1)
		mode &= ~(mode_t)070;
	return fchmod(fd, mode);
}

// Writes the database of entries to fd, in pieces of a buffer's size.
static int
write_database(int fd, const std::vector<db_span> &entries)
{
	static char buf[65536];
	size_t len = 0;

	auto put = [&](const char *p, size_t n) {
		while (n > 0) {
			if (len == sizeof(buf)) {
				if (write_all(fd, buf, len) == -1)
					return false;
				len = 0;
			}
			size_t k = std::min(n, sizeof(buf) - len);
			memcpy(buf + len, p, k);
			len += k;
			p += k;
			n -= k;
		}
		return true;
	};
	bool ok = put("[\n", 2);
	for (size_t i = 0; ok && i < entries.size(); i++) {
		const db_span &e = entries[i];
		ok = (i == 0 || put(",\n", 2)) &&
		    put(e.start, (size_t)(e.stop - e.start));
	}
	ok = ok && put("\n]", 2) && write_all(fd, buf, len) == 0;
	return ok ? 0 : -1;
}

// Holds off every signal that would end the tool while the new file takes
// the name: nothing but the database is left, whatever comes.
struct signals_held {
	sigset_t old;

	signals_held()
	{
		sigset_t all;

		sigfillset(&all);
		sigprocmask(SIG_BLOCK, &all, &old);
	}
	~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// The new file fd, written, takes the name: by a link where the name holds
// nothing (placed false), or by a link beside it renamed over it.
#ifdef O_TMPFILE
static int
link_into_place(int fd, bool placed)
{
	char proc[64];
	std::string tmp;

	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
	signals_held held;
	if (!placed && linkat(AT_FDCWD, proc, db.dir, db.name.get(),
	    AT_SYMLINK_FOLLOW) == 0)
		return 0;
	if (!placed && errno != EEXIST)
		return -1;
	for (int tries = 0;; tries++) {
		tmp = temp_name(db.name.get());
		if (linkat(AT_FDCWD, proc, db.dir, tmp.c_str(),
		    AT_SYMLINK_FOLLOW) == 0)
			break;
		if (errno != EEXIST || tries == 100)
			return -1;
	}
	if (renameat(db.dir, tmp.c_str(), db.dir, db.name.get()) == 0)
		return 0;
	int saved = errno;
	unlinkat(db.dir, tmp.c_str(), 0);
	errno = saved;
	return -1;
}
#endif

// A new file with the database, put in place.  -1 with errno.
static int
publish_new(const std::vector<db_span> &entries, bool placed)
{
	int fd;

#ifdef O_TMPFILE
	// Unnamed while it is written: a signal or a crash leaves nothing.
	fd = openat(db.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd != -1) {
		int r = give_mode(fd) == 0 && write_database(fd, entries) == 0 ?
		    link_into_place(fd, placed) : -1;
		int saved = errno;
		close(fd);
		errno = saved;
		// Where /proc cannot link it, a named file will do.
		if (r == 0 || errno != ENOENT)
			return r;
	}
	// Else the file system has no unnamed files, or the directory
	// takes none: a named file says why.
#endif
	// Named from the start: the signals are held off throughout, and a
	// rename puts it in place whether the name holds a file or not.
	(void)placed;
	signals_held held;
	std::string tmp;
	for (int tries = 0;; tries++) {
		tmp = temp_name(db.name.get());
		fd = openat(db.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL |
		    O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd != -1)
			break;
		if (errno != EEXIST || tries == 100)
			return -1;
	}
	int r = give_mode(fd) == 0 && write_database(fd, entries) == 0 ? 0 : -1;
	int saved = errno;
	if (close(fd) == -1 && r == 0) {
		r = -1;
		saved = errno;
	}
	if (r == 0 && renameat(db.dir, tmp.c_str(), db.dir,
	    db.name.get()) == 0)
		return 0;
	if (r == 0)
		saved = errno;
	unlinkat(db.dir, tmp.c_str(), 0);
	errno = saved;
	return -1;
}

// The file opened at start rewritten through its descriptor: the entries
// it holds already in the database's order stay as they are, the rest are
// written after them.  Should a write fail, the file is cut back to its
// last whole entry and closed.
static int
publish_in_place(const std::vector<db_span> &entries)
{
	malloc_ptr<char> text;
	const char *start;
	int fd = db.file.fd;
	off_t good = 0;
	size_t i = 0, len;
	db_reader r;
	cJSON *item;

	if (db.readable && read_text(fd, &text, &len) == 0) {
		reader_init(&r, text.get(), len + 1);
		r.lenient = true;
		for (; i < entries.size() &&
		    (item = reader_next(&r, &start)) != nullptr; i++) {
			const db_span &e = entries[i];

			cJSON_Delete(item);
			if (std::string_view(start, (size_t)(r.p - start)) !=
			    std::string_view(e.start, (size_t)(e.stop - e.start)))
				break;
			good = r.p - text.get();
		}
	}
	if (ftruncate(fd, good) == -1 ||
	    (good == 0 && write_all(fd, "[\n", 2) == -1))
		return -1;
	if (good == 0)
		good = 2;
	int error = 0;
	for (; i < entries.size() && error == 0; i++) {
		const db_span &e = entries[i];
		std::string piece = i > 0 ? ",\n" : "";

		piece.append(e.start, (size_t)(e.stop - e.start));
		if (write_all(fd, piece.data(), piece.size()) == 0)
			good += (off_t)piece.size();
		else
			error = errno;
	}
	if (error != 0 && ftruncate(fd, good) == -1) {
		// Closed after it all the same: the file was cut there.
	}
	if (write_all(fd, "\n]", 2) == -1 && error == 0)
		error = errno;
	errno = error;
	return error == 0 ? 0 : -1;
}

int
publish(const std::vector<db_span> &entries, bool placed)
{
	struct stat ours;

	if (publish_new(entries, placed) == 0)
		return 0;
	int error = errno;
	// In place only where the directory takes no new file, or no new
	// file in place of this one (a sticky directory): a full disk leaves
	// the file as it is rather than half rewritten.
	if ((error != EACCES && error != EPERM) || fstat(db.file.fd, &ours) ==
	    -1 || !name_holds(&ours)) {
		errno = error;
		return -1;
	}
	return publish_in_place(entries);
}
