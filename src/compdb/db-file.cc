// The database file's life up to the end of the build: checked and opened
// before the build starts, with -a its entries read; made ready for this
// run's entries once the command has started; locked while a run settles
// it.  And where the copy of the entries lives.
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "compdb/db.h"
#include "tracer/tracer.h"

// A file the command never ran for is left as it was: one this run made
// for the opening checks goes again.  Only the tool's own process removes
// it: a child that fails before its exec leaves through exit() too.
static void
forget_created_file(void)
{
	struct stat ours;

	if (!db.active || db.started || !db.created || getpid() != db.owner)
		return;
	if (fstat(db.file.fd, &ours) == 0 && name_holds(&ours) &&
	    ours.st_size == 0)
		unlinkat(db.dir, db.name.get(), 0);
}

static int
open_file(void)
{
	const int flags = O_APPEND | O_NOCTTY | O_CLOEXEC;
	struct stat sb;
	int fd;

	// A pipe, a terminal or a device is only written, as a shell's
	// redirection would: a reader end of our own would keep a pipe open
	// after its reader has gone.
	if (stat(options.output, &sb) == 0 && !S_ISREG(sb.st_mode) &&
	    !S_ISDIR(sb.st_mode))
		return open(options.output, O_WRONLY | flags);
	for (int tries = 0; tries < 3; tries++) {
		// Nothing is truncated before the command has started.  With
		// the copy the file needs only to be writable.
		db.readable = true;
		fd = open(options.output, O_RDWR | flags);
		if (fd == -1 && errno == EACCES) {
			db.readable = false;
			fd = open(options.output, O_WRONLY | flags);
		}
		if (fd != -1 || errno != ENOENT)
			return fd;
		// Missing, or a link to a missing file: created where the
		// link leads, as fopen would.
		if (resolve_target(options.output, &db.dir, &db.name) == -1)
			return -1;
		db.readable = true;
		fd = openat(db.dir, db.name.get(), O_RDWR | O_CREAT | O_EXCL |
		    O_NOFOLLOW | flags, 0666);
		if (fd != -1) {
			db.created = true;
			return fd;
		}
		if (errno != EEXIST)
			return -1;
		close(db.dir);
		db.dir = -1;
	}
	return -1;
}

// -a: reads the file's entries before the build starts.  A file that is no
// database ends the tool here and is left as it is.
static void
read_old_entries(void)
{
	malloc_ptr<char> text;
	const char *start, *last = nullptr;
	size_t len;
	db_reader r;
	cJSON *item;

	if (!db.readable) {
		errno = EACCES;
		err(1, "cannot read %s", options.output);
	}
	if (read_text(db.file.fd, &text, &len) == -1)
		err(1, "cannot read %s", options.output);
	db.old_len = len;
	reader_init(&r, text.get(), len + 1);
	while ((item = reader_next(&r, &start)) != nullptr) {
		cJSON_Delete(item);
		last = r.p;
	}
	if (r.why[0] != '\0')
		errx(1, "%s is not a compilation database: %s", options.output,
		    r.why);
	if (r.truncated)
		warnx("%s was left unfinished; its entries are kept up to its "
		    "last complete one", options.output);
	if (r.count == 0)
		return;
	db.kept = r.count;
	db.cut = last - text.get();
	db.old_text = std::move(text);
}

int
open_copy(int place)
{
	const char *path = ".";
	int dir = AT_FDCWD, fd;

	// The file's own directory first: the copy then has the room the
	// file has, wherever /tmp is and however small.
	if (place == 0) {
		if ((dir = db.dir) == -1)
			return -1;
	} else if (place == 1) {
		path = getenv("TMPDIR");
		if (path == nullptr || path[0] != '/') {
			errno = ENOENT;
			return -1;
		}
	} else if (place == 2) {
		path = "/tmp";
	} else {
		return -1;
	}
#ifdef O_TMPFILE
	// Unnamed, and never to be linked: nothing of it is in reach.
	fd = openat(dir, path, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
	if (fd != -1)
		return fd;
#endif
	// Named for a moment, before the build starts or from the tool's
	// own directories.
	std::string base = std::string(path) + "/" +
	    (place == 0 ? db.name.get() : "cctrace-copy");
	for (int tries = 0; tries < 100; tries++) {
		std::string tmp = temp_name(base.c_str());

		fd = openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL |
		    O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd != -1) {
			unlinkat(dir, tmp.c_str(), 0);
			return fd;
		}
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

void
db_prepare(tracer_info *info)
{
	static bool registered;

	if (!registered && atexit(forget_created_file) == 0)
		registered = true;
	db.active = true;
	db.owner = getpid();
	if ((db.file.fd = open_file()) == -1 ||
	    fstat(db.file.fd, &db.start_sb) == -1)
		err(1, "cannot open %s", options.output);
	db.regular = S_ISREG(db.start_sb.st_mode);
	// The file it is now, found again by a name that is no link, is the
	// one rewritten at the end: never a path a link of the build names.
	if (db.regular && !db.created) {
		if (resolve_target(options.output, &db.dir, &db.name) == 0 &&
		    !name_holds(&db.start_sb)) {
			close(db.dir);
			db.dir = -1;
		}
	}
	if (db.dir != -1)
		note_user_link();
	if (options.append && db.regular)
		read_old_entries();

	// The stream is the tests' own; a run writes through descriptors.
	info->out = nullptr;
	// A file that cannot be compared or rewritten needs no copy.
	if (db.dir == -1)
		return;
	for (db.copy_place = 0; db.copy_place < 3; db.copy_place++)
		if ((db.copy.fd = open_copy(db.copy_place)) != -1)
			return;
	db.copy.error = errno;
	warn("cannot make a copy of %s", options.output);
}

bool
lock_file(int fd, int ms)
{
	const struct timespec tick = { 0, 1000000 };

	for (int waited = 0;; waited++) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			return true;
		if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= ms)
			return false;
		nanosleep(&tick, nullptr);
	}
}

bool
start_file(void)
{
	bool fresh = true;

	db.started = true;
	db.file.entries = db.copy.entries = db.kept;
	if (!db.regular)
		return true;
	// The command has started: the file is truncated only now, so that
	// a command that never runs leaves it as it was.  With -a the old
	// entries stay as they are, only what follows the last one goes; and
	// nothing, where another run has written to the file since it was
	// read.
	bool locked = options.append && lock_file(db.file.fd, 1000);
	if (options.append && lseek(db.file.fd, 0, SEEK_END) != (off_t)db.old_len)
		fresh = false;
	else if (ftruncate(db.file.fd, db.kept > 0 ? db.cut : 0) == -1 &&
	    db.file.error == 0)
		db.file.error = errno;
	if (locked)
		flock(db.file.fd, LOCK_UN);
	return fresh;
}

int
lock_name(struct stat *sb, bool *readable)
{
	for (int tries = 0; tries < 100; tries++) {
		int fd;

		// Never opened where it is no regular file: a FIFO or a
		// device that the build put there.
		if (fstatat(db.dir, db.name.get(), sb, AT_SYMLINK_NOFOLLOW) ==
		    -1 || !S_ISREG(sb->st_mode))
			return -1;
		*readable = true;
		fd = openat(db.dir, db.name.get(), O_RDONLY | O_NOFOLLOW |
		    O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd == -1 && errno == EACCES) {
			*readable = false;
			fd = openat(db.dir, db.name.get(), O_WRONLY |
			    O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		}
		if (fd == -1)
			return -1;
		// Another run writes its file for a while at most; what
		// holds the lock for longer is not waited for.
		bool locked = lock_file(fd, 10000);
		// Another run may have put its file in place meanwhile.
		if (locked && fstat(fd, sb) == 0 && S_ISREG(sb->st_mode) &&
		    name_holds(sb))
			return fd;
		close(fd);
		if (!locked)
			return -1;
	}
	return -1;
}
