// The compilation database file, one job per file: a database read back
// (db-read.cc), the file by name (db-name.cc), its life before the build and
// the copy's place (db-file.cc), the entries written (db-write.cc), the file
// written anew (db-publish.cc) and the end of the run (db-finish.cc).  Each
// uses only those listed before it; nothing outside these files includes
// this header.
//
// The build is not trusted with the file.  Its name is resolved once, before
// the build starts, to a directory held open and a name in it; every entry
// goes to the file and to a copy that the build cannot reach (an unnamed
// file).  Once the build has ended, the file is compared with the copy and
// written again from it, in that directory only, where the build removed,
// replaced or altered it, where a write to it failed, or where -a or --all
// leave entries out.
#ifndef CCTRACE_COMPDB_DB_H
#define CCTRACE_COMPDB_DB_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compdb/compdb.h"

// One place the entries go: the file, or its copy.
struct db_out {
	int fd = -1;
	off_t end = 0;		// the copy: bytes written to it
	uint32_t entries = 0;	// entries it holds, for the separator
	int error = 0;		// errno of its first failed write, or 0
};

// The file of a run, from db_prepare to db_finish.  Unit tests that write to
// a stream of their own leave it inactive.
struct db_state {
	bool active = false;
	pid_t owner = 0;	// the tool's own process
	db_out file;		// opened at start, O_APPEND
	bool unlocked = false;	// its entries go without the lock
	bool readable = false;
	bool regular = false;
	struct stat start_sb = {};	// the file as the opening check saw it
	int dir = -1;		// its directory, or -1 where it cannot be rewritten
	malloc_ptr<char> name;	// its name there
	// Where the name given is the user's symbolic link: its directory,
	// name and text, to put it back should the build remove it.
	int link_dir = -1;
	malloc_ptr<char> link_name;
	std::string link_text;
	bool created = false;	// made by this run for the opening checks
	bool started = false;	// the command has started: the file is ours
	db_out copy;		// holds what this run wrote after cut; fd -1
				// once there is none
	int copy_place = 0;	// where it lives: see make_copy
	// -a: the file's text as read at start (its length also where it
	// holds no entry), and where its last entry ends; the file keeps those
	// bytes, this run's entries follow them.
	malloc_ptr<char> old_text;
	size_t old_len = 0;
	off_t cut = 0;
	uint32_t kept = 0;	// entries of the old file
	// --all: this run's entries (0 first) whose source the tool cannot
	// look up by its path.
	std::vector<uint32_t> foreign;
	uint32_t recorded = 0;	// this run's entries
};
extern db_state db;

// --- Reading a database (db-read.cc) ---------------------------------------

// Reads len bytes at off, or fewer at the end of the file; -1 with errno.
ssize_t read_at(int fd, char *buf, size_t len, off_t off);
// Whether the file fd holds the len bytes of text at off.
bool file_holds(int fd, off_t off, const char *text, size_t len);
// The whole of the file fd, followed by a blank and a NUL that the reader
// needs; its length without them in *len.  -1 with errno.
int read_text(int fd, malloc_ptr<char> *text, size_t *len);

// Steps through the text of a database, one entry at a time: cJSON parses
// each entry, the reader steps over the array's "[", "," and "]".  A lenient
// reader also steps over what runs appending at once leave between entries:
// no separator, or a "]" that a run that ended first wrote.
struct db_reader {
	const char *text;
	const char *p;
	const char *end;
	enum { OPEN, FIRST, SEPARATOR, ENTRY, DONE } expect;
	bool lenient;
	uint32_t count;		// entries read
	bool truncated;		// it ends before its closing "]"
	char why[200];		// what makes it no database, or ""
};

void reader_init(db_reader *r, const char *text, size_t len);
// The next entry, checked, for the caller to delete, with its text from
// *start up to r->p; nullptr at the end of the array, or where the text is
// no database (r->why says why).  A text that ends inside an entry or
// without "]" ends at its last complete entry, with r->truncated set.
cJSON *reader_next(db_reader *r, const char **start);
// The string an entry holds under key, or nullptr.
const char *string_of(const cJSON *entry, const char *key);

// --- The file by name (db-name.cc) ----------------------------------------

// Resolves path, through every symbolic link in its last component, to a
// directory descriptor and a name in it that is not a link.  -1 with errno.
int resolve_target(const char *path, int *dirp, malloc_ptr<char> *namep);
// Whether the name decided at start holds the file sb describes, itself and
// not a link to it.
bool name_holds(const struct stat *sb);
// Notes the user's own symbolic link at the name given, if it is one.
void note_user_link(void);
// A name beside base that nothing is likely to hold.
std::string temp_name(const char *base);

// --- The file's life and the copy's place (db-file.cc) --------------------

// At the first stop: the file made ready for this run's entries.  false
// where -a finds that another run has written to it since it was read:
// this run's entries then follow that run's.
bool start_file(void);
// An unnamed file for the copy at place 0 (the file's directory), 1
// ($TMPDIR) or 2 (/tmp); -1 with errno.
int open_copy(int place);
// Takes the lock of the file fd, waiting ms milliseconds at most: true if
// it did.  Closing fd or flock(LOCK_UN) unlocks.
bool lock_file(int fd, int ms);
// Locks the file that the name holds now, as one run at a time settles it:
// the locked descriptor, read-only where it may be read (*readable), or -1
// where the name holds no regular file or it cannot be locked.  Closing it
// unlocks.
int lock_name(struct stat *sb, bool *readable);

// --- Writing entries (db-write.cc) -----------------------------------------

// Writes all of buf, in one write(2) where the system takes it; -1 with
// errno after a failure, *done telling how much went out.
int write_all(int fd, const char *buf, size_t len, size_t *done = nullptr);

// --- The file written anew (db-publish.cc) ---------------------------------

// An entry's text, as the final file keeps it.
struct db_span {
	const char *start, *stop;
};

// Writes the database of entries under the name: atomically, a new file
// put in place (placed: whether the name holds a file now); where the
// directory takes no new file but the name still holds the file opened at
// start, that file rewritten in place.  -1 with errno.
int publish(const std::vector<db_span> &entries, bool placed);
// Puts the user's link back where the build removed or replaced it: 1 if it
// did, 0 if the link is as it was, -1 with errno.
int restore_user_link(void);

#endif
