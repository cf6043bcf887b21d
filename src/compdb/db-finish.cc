// The end of the run: the file compared with the copy, and written again
// where the build removed, replaced or altered it, where a write to it
// failed, or where -a or --all leave entries out.  With -a, the entries of
// the file as it is then are kept: two runs on one file keep each other's.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "compdb/db.h"
#include "tracer/tracer.h"

// What this run wrote after the old entries: the copy's text, or the file's
// own where no copy is left and nothing failed.
struct run_text {
	const char *text = nullptr;
	size_t len = 0;
	void *map = nullptr;
	malloc_ptr<char> buf;

	~run_text()
	{
		if (map != nullptr)
			munmap(map, len);
	}
};

static bool
get_run_text(run_text *t)
{
	struct stat sb;
	size_t len;

	if (db.copy.fd != -1 && db.copy.end > 0) {
		t->len = (size_t)db.copy.end;
		t->map = mmap(nullptr, t->len, PROT_READ, MAP_PRIVATE,
		    db.copy.fd, 0);
		if (t->map != MAP_FAILED) {
			t->text = static_cast<const char *>(t->map);
			return true;
		}
		t->map = nullptr;
	}
	if (!db.readable || db.file.error != 0 ||
	    fstat(db.file.fd, &sb) == -1 || sb.st_size != db.cut + db.file.end ||
	    read_text(db.file.fd, &t->buf, &len) == -1 ||
	    len != (size_t)sb.st_size)
		return false;
	t->text = t->buf.get() + db.cut;
	t->len = len - (size_t)db.cut;
	return true;
}

// Whether the file holds what this run left there: the old entries kept at
// start, then this run's text.  One the tool may not read is taken by its
// size: written in append mode, it is shorter or longer after anything but
// a rewrite in place.
static bool
holds_run(const run_text &t)
{
	struct stat sb;

	if (db.file.error != 0 || fstat(db.file.fd, &sb) == -1 ||
	    (size_t)sb.st_size != (size_t)db.cut + t.len)
		return false;
	return !db.readable || (file_holds(db.file.fd, 0, db.old_text.get(),
	    (size_t)db.cut) && file_holds(db.file.fd, db.cut, t.text, t.len));
}

// Whether the file holds what the copy holds, compared a piece at a time:
// a run without -a or --all reads its entries back no further.
static bool
same_as_copy(void)
{
	static char a[65536], b[65536];
	struct stat sb;

	if (db.file.error != 0 || fstat(db.file.fd, &sb) == -1 ||
	    sb.st_size != db.cut + db.file.end)
		return false;
	if (db.copy.fd == -1 || !db.readable)
		return true;
	if (db.copy.end != db.file.end)
		return false;
	for (off_t done = 0; done < db.copy.end;) {
		size_t n = (size_t)std::min<off_t>(db.copy.end - done,
		    sizeof(a));

		if (read_at(db.copy.fd, a, n, done) != (ssize_t)n ||
		    read_at(db.file.fd, b, n, done) != (ssize_t)n ||
		    memcmp(a, b, n) != 0)
			return false;
		done += (off_t)n;
	}
	return true;
}

// Whether an entry checked in the tool's own view has gone since, its
// source or its directory (a configure probe, a scratch directory).  Where
// it cannot tell, the entry stays.
static bool
gone(const char *directory, const char *file)
{
	struct stat sb;
	std::string path = file;

	if (directory[0] == '/') {
		if (stat(directory, &sb) == -1)
			return errno == ENOENT || errno == ENOTDIR;
		if (!S_ISDIR(sb.st_mode))
			return true;
		if (file[0] != '/')
			path = std::string(directory) + "/" + file;
	} else if (file[0] != '/') {
		return false;
	}
	return stat(path.c_str(), &sb) == -1 &&
	    (errno == ENOENT || errno == ENOTDIR);
}

// One entry of the final file, kept or left out.
struct planned {
	db_span span;
	std::string key;	// directory and file
	bool keep;
};

// The entries of a text: this run's (mine, from the copy) or those kept
// before them.  --all leaves out those that have gone, but for this run's
// that the tool cannot look up.  false where the text is no database.
static bool
read_entries(const char *text, size_t len, bool mine, bool lenient,
    std::vector<planned> *out)
{
	const char *start;
	db_reader r;
	cJSON *item;

	reader_init(&r, text, len);
	r.lenient = lenient;
	if (mine && db.kept > 0)
		r.expect = db_reader::SEPARATOR;
	while ((item = reader_next(&r, &start)) != nullptr) {
		string_list_ptr entry(item);
		const char *dir = string_of(item, "directory");
		const char *file = string_of(item, "file");
		bool check = options.all && (!mine ||
		    !std::binary_search(db.foreign.begin(), db.foreign.end(),
		    r.count - 1));

		out->push_back({ { start, r.p }, std::string(dir) + '\0' + file,
		    !check || !gone(dir, file) });
	}
	return r.why[0] == '\0';
}

// The final file: the kept entries but those this run recorded again (same
// directory and file), then this run's, under --all the last of identical
// ones only.  true when some entry goes.
static bool
plan_final(std::vector<planned> &kept, std::vector<planned> &mine,
    std::vector<db_span> *final)
{
	std::unordered_set<std::string_view> keys;
	std::unordered_map<std::string_view, size_t> last;
	bool dropped = false;

	for (const planned &p : mine)
		keys.insert(p.key);
	for (planned &p : kept) {
		p.keep = p.keep && keys.count(p.key) == 0;
		dropped = dropped || !p.keep;
	}
	for (size_t i = 0; i < mine.size(); i++) {
		planned &p = mine[i];

		if (options.all && p.keep) {
			auto [at, fresh] = last.try_emplace(std::string_view(
			    p.span.start, p.span.stop - p.span.start), i);
			if (!fresh) {
				mine[at->second].keep = false;
				at->second = i;
			}
		}
	}
	for (const std::vector<planned> *v : { &kept, &mine })
		for (const planned &p : *v) {
			if (p.keep)
				final->push_back(p.span);
			dropped = dropped || !p.keep;
		}
	return dropped;
}

// What the end of a run says of the file: SAID_FILTERED says nothing, for
// a file written again only to leave entries out.
enum { SAID_NOTHING, SAID_FILTERED, SAID_FAILED, SAID_CHANGED,
	SAID_REPLACED };

// The file once the build has ended, under the name decided at start.  0,
// or the error number that keeps it from being the database; *said tells
// why it was written again, if it was.
static int
settle_file(int *said)
{
	std::vector<planned> kept, mine;
	std::vector<db_span> final;
	malloc_ptr<char> now;
	struct stat ours, named;
	bool readable;
	size_t now_len;
	run_text t;

	if (fstat(db.file.fd, &ours) == -1)
		return errno;
	if (!options.append && !options.all && name_holds(&ours) &&
	    same_as_copy())
		return 0;
	if (!get_run_text(&t)) {
		// Nothing to write it again from: a file the build altered
		// stays as it is.
		if (db.file.error != 0)
			return db.file.error;
		return name_holds(&ours) && ours.st_size == db.cut +
		    db.file.end ? 0 : db.copy.error;
	}

	// One run at a time from here: another's file put in place
	// meanwhile is read, not overwritten unseen.
	int lock = lock_name(&named, &readable);
	bool same = lock != -1 ? named.st_dev == ours.st_dev &&
	    named.st_ino == ours.st_ino : name_holds(&ours);
	bool intact = same && holds_run(t);
	if (!read_entries(t.text, t.len, true, false, &mine)) {
		if (lock != -1)
			close(lock);
		return intact ? 0 : EIO;
	}
	if (options.append) {
		// Another run's entries, where the file is not as this run
		// left it but still a database.
		if (!intact && lock != -1 && readable &&
		    read_text(lock, &now, &now_len) == 0 &&
		    !read_entries(now.get(), now_len + 1, false, true, &kept))
			kept.clear();
		// Else those read at start: the build removed, emptied or
		// spoilt the file.
		if (kept.empty() && db.kept > 0)
			read_entries(db.old_text.get(), db.old_len + 1, false,
			    false, &kept);
	}
	bool dropped = plan_final(kept, mine, &final);
	int error = 0;
	if (!intact || dropped) {
		bool placed = lock != -1 || fstatat(db.dir, db.name.get(),
		    &named, AT_SYMLINK_NOFOLLOW) == 0;

		if (publish(final, placed) == -1)
			error = errno;
		else if (db.file.error != 0)
			*said = SAID_FAILED;
		else if (!same)
			*said = SAID_REPLACED;
		else if (!intact)
			*said = SAID_CHANGED;
		else
			*said = SAID_FILTERED;
	}
	if (lock != -1)
		close(lock);
	return error;
}

int
db_finish(tracer_info *info)
{
	int said = SAID_NOTHING, error = 0, file_error = db.file.error;

	if (!db.active) {
		if (fclose(info->out) == EOF && db_error == 0)
			db_error = errno;
		info->out = nullptr;
		error = db_error;
	} else {
		// Only a file found again by its name at start is settled.
		error = db.dir != -1 ? settle_file(&said) : db.file.error;
		int link = error == 0 ? restore_user_link() : 0;
		if (link == -1)
			error = errno;
		else if (link == 1 && said != SAID_FAILED)
			said = SAID_REPLACED;
		// A write the file system reports only now (NFS) counts,
		// unless the file was written anew.
		if (close(db.file.fd) == -1 && error == 0 &&
		    said == SAID_NOTHING)
			error = errno;
		for (int fd : { db.copy.fd, db.dir, db.link_dir })
			if (fd != -1)
				close(fd);
		db = db_state();
	}
	if (error != 0) {
		errno = error;
		warn("cannot write %s", options.output);
		return -1;
	}
	if (said == SAID_FAILED) {
		warnx("%s could not be written during the build (%s); "
		    "written again", options.output, strerror(file_error));
	} else if (said == SAID_REPLACED) {
		warnx("%s was removed or replaced during the build; "
		    "written again", options.output);
	} else if (said == SAID_CHANGED) {
		warnx("%s was changed during the build; written again",
		    options.output);
	}
	return 0;
}
