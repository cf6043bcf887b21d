// The compilation database's entries: a JSON array written entry by entry
// with plain formatted text, each entry out as soon as it is complete, to
// the file and to its copy, in one write(2) each.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <err.h>
#include <sys/file.h>
#include <unistd.h>

#include "compdb/db.h"
#include "tracer/tracer.h"

int
write_all(int fd, const char *buf, size_t len, size_t *donep)
{
	size_t done = 0;

	while (done < len) {
		ssize_t n = write(fd, buf + done, len - done);

		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			break;
		}
		done += (size_t)n;
	}
	if (donep != nullptr)
		*donep = done;
	return done == len ? 0 : -1;
}

// Appends s with the escapes cJSON applies to string items, so that the
// directory and file read exactly like the arguments printed by cJSON.
static void
put_escaped(std::string *out, const char *s)
{
	const unsigned char *p = (const unsigned char *)s;
	char u[8];

	for (;;) {
		const unsigned char *run = p;

		while (*p >= 0x20 && *p != '"' && *p != '\\')
			p++;
		out->append((const char *)run, (size_t)(p - run));
		switch (*p) {
		case '\0':
			return;
		case '"':
			out->append("\\\"");
			break;
		case '\\':
			out->append("\\\\");
			break;
		case '\b':
			out->append("\\b");
			break;
		case '\f':
			out->append("\\f");
			break;
		case '\n':
			out->append("\\n");
			break;
		case '\r':
			out->append("\\r");
			break;
		case '\t':
			out->append("\\t");
			break;
		default:
			snprintf(u, sizeof(u), "\\u%04x", *p);
			out->append(u);
			break;
		}
		p++;
	}
}

// One entry's text after its separator, ",\n": an entry goes out whole, in
// one write, with the separator or without it.
static void
format_entry(std::string *out, const char *directory, const char *file,
    const string_list *arguments, const char *output)
{
	out->assign(",\n{\n\"directory\": \"");
	put_escaped(out, directory);
	out->append("\",\n\"file\": \"");
	put_escaped(out, file);
	out->append("\",\n\"arguments\": ");

	malloc_ptr<char> text(cJSON_PrintBuffered(arguments, 256, 1));
	// Out of memory: directory and file are already out, so an empty
	// array keeps the file a valid JSON array.
	out->append(text ? text.get() : "[]");
	if (output != nullptr) {
		out->append(",\n\"output\": \"");
		put_escaped(out, output);
		out->append("\"");
	}
	out->append("\n}");
}

// A write that fails is remembered, not fatal: the build is the user's and
// goes on; the failure is reported when it has ended.
static void
to_stream(FILE *out, const char *text, size_t len)
{
	fwrite(text, 1, len, out);
	fflush(out);
	if (ferror(out) && db_error == 0)
		db_error = errno != 0 ? errno : EIO;
}

// The copy, where a write to it failed, goes to its next place with what it
// held; where none takes it, the run goes on without it.
static bool
move_copy(void)
{
	static char buf[65536];
	int error = db.copy.error;

	while (++db.copy_place < 3) {
		int fd = open_copy(db.copy_place);
		off_t done = 0;

		if (fd == -1)
			continue;
		while (done < db.copy.end) {
			size_t n = (size_t)std::min<off_t>(db.copy.end - done,
			    sizeof(buf));

			if (read_at(db.copy.fd, buf, n, done) != (ssize_t)n ||
			    write_all(fd, buf, n) == -1)
				break;
			done += (off_t)n;
		}
		if (done == db.copy.end) {
			close(db.copy.fd);
			db.copy.fd = fd;
			db.copy.error = 0;
			return true;
		}
		close(fd);
	}
	close(db.copy.fd);
	db.copy.fd = -1;
	errno = error;
	warn("cannot write the copy of %s", options.output);
	return false;
}

static void
to_copy(const char *text, size_t len)
{
	while (db.copy.fd != -1) {
		if (write_all(db.copy.fd, text, len) == 0) {
			db.copy.end += (off_t)len;
			return;
		}
		db.copy.error = errno;
		// What a failed write left beyond the end is not copied.
		if (!move_copy())
			return;
	}
}

// What the file ends in now, where other runs may append to it at once:
// '[' before the first entry, '}' after one, 0 where it cannot tell.  A
// closing "]" that a run that has ended wrote is taken off, so that the
// entries that follow it stay in the array.
static char
file_end(int fd)
{
	char buf[64];
	off_t end, from;
	ssize_t n;

	if (!db.readable || (end = lseek(fd, 0, SEEK_END)) == -1)
		return 0;
	from = end > (off_t)sizeof(buf) ? end - (off_t)sizeof(buf) : 0;
	if ((n = read_at(fd, buf, (size_t)(end - from), from)) != end - from)
		return 0;
	bool closed = false;
	const ssize_t count = n;
	while (n > 0) {
		char c = buf[--n];

		if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
			continue;
		if (c == ']' && !closed) {
			closed = true;
			continue;
		}
		if (c != '[' && c != '}')
			return 0;
		// The newline after "[" stays.
		off_t keep = from + n + 1 + (c == '[' && n + 1 < count &&
		    buf[n + 1] == '\n');
		if (closed && ftruncate(fd, keep) == -1)
			return 0;
		return c;
	}
	return 0;
}

// A failed write to the file is taken back where it left part of a piece,
// so that the file holds whole entries; the file is written again from the
// copy at the end.  A pipe or a device is no longer written to.  text is an
// entry after its separator, or the opening or closing of the array.
static void
to_file(const char *text, size_t len, bool entry)
{
	int fd = db.file.fd;
	size_t done;
	char end = 0;

	if (db.file.error != 0 && !db.regular)
		return;
	// One run at a time decides by what the file ends in.  A lock held
	// for long is the build's own, or one held for it, whose process may
	// wait for this one: from then on the file goes without.
	bool locked = db.regular && !db.unlocked && lock_file(fd, 100);
	db.unlocked = db.regular && !locked;
	if (locked)
		end = file_end(fd);
	if (entry && (end == '[' || (end == 0 && db.file.entries == 0))) {
		text += 2;
		len -= 2;
	}
	if (write_all(fd, text, len, &done) == 0) {
		db.file.end += (off_t)len;
		db.file.entries += entry;
	} else {
		if (db.file.error == 0)
			db.file.error = errno;
		off_t at;
		if (db.regular && done > 0 &&
		    (at = lseek(fd, 0, SEEK_CUR)) != -1 &&
		    ftruncate(fd, at - (off_t)done) == -1) {
			// The next piece is written after it all the same;
			// the rewrite at the end puts it right.
		}
	}
	if (locked)
		flock(fd, LOCK_UN);
}

// Sends one piece of the array to where the entries go.  An entry (text
// starting with its separator) goes without it where it is the first.
static void
put_piece(tracer_info *info, const std::string &text, bool entry)
{
	const char *p = text.data();
	size_t len = text.size();

	if (!db.active) {
		size_t skip = entry && entry_count == 0 ? 2 : 0;
		to_stream(info->out, p + skip, len - skip);
		return;
	}
	size_t skip = entry && db.copy.entries == 0 ? 2 : 0;
	to_copy(p + skip, len - skip);
	db.copy.entries += entry;
	to_file(p, len, entry);
}

void
db_open_array(tracer_info *info)
{
	// Out at once: a tool killed before the first entry leaves a file
	// that is plainly the start of an array.  With -a, the old entries
	// are that start, or another run's.
	if (!db.active) {
		put_piece(info, "[\n", false);
	} else if (start_file() && db.kept == 0) {
		put_piece(info, "[\n", false);
	} else if (db.kept == 0) {
		to_copy("[\n", 2);
	}
}

void
db_append_entry(tracer_info *info, const char *directory, const char *file,
    const string_list *arguments, const char *output, bool own_view)
{
	static std::string text;

	format_entry(&text, directory, file, arguments, output);
	if (db.active && options.all && !own_view)
		db.foreign.push_back(db.recorded);
	db.recorded++;
	put_piece(info, text, true);
	entry_count++;
}

void
db_close_array(tracer_info *info)
{
	put_piece(info, "\n]", false);
}
