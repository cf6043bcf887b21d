// Reading a compilation database: the file that -a keeps, the copy at the
// end of a run, and the file as it is then when -a merges with it.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "compdb/db.h"

ssize_t
read_at(int fd, char *buf, size_t len, off_t off)
{
	size_t done = 0;

	while (done < len) {
		ssize_t n = pread(fd, buf + done, len - done, off + (off_t)done);

		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return -1;
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

bool
file_holds(int fd, off_t off, const char *text, size_t len)
{
	static char buf[65536];

	while (len > 0) {
		size_t n = std::min(len, sizeof(buf));

		if (read_at(fd, buf, n, off) != (ssize_t)n ||
		    memcmp(buf, text, n) != 0)
			return false;
		off += (off_t)n;
		text += n;
		len -= n;
	}
	return true;
}

int
read_text(int fd, malloc_ptr<char> *text, size_t *lenp)
{
	size_t len = 0, size = 65536;
	struct stat sb;

	if (fstat(fd, &sb) == 0 && sb.st_size > 0)
		size = (size_t)sb.st_size + 3;
	malloc_ptr<char> buf(static_cast<char *>(malloc(size)));
	if (buf == nullptr)
		return -1;
	for (;;) {
		// Room for the blank and the NUL that end the text.
		if (size - len < 3) {
			char *more = static_cast<char *>(realloc(buf.get(),
			    size * 2));
			if (more == nullptr)
				return -1;
			(void)buf.release();
			buf.reset(more);
			size *= 2;
		}
		size_t want = size - len - 2;
		ssize_t n = read_at(fd, buf.get() + len, want, (off_t)len);
		if (n == -1)
			return -1;
		len += (size_t)n;
		if ((size_t)n < want)
			break;
	}
	buf.get()[len] = ' ';
	buf.get()[len + 1] = '\0';
	*text = std::move(buf);
	*lenp = len;
	return 0;
}

void
reader_init(db_reader *r, const char *text, size_t len)
{
	r->text = r->p = text;
	r->end = text + len;
	r->expect = db_reader::OPEN;
	r->lenient = false;
	r->count = 0;
	r->truncated = false;
	r->why[0] = '\0';
}

static size_t
line_of(const db_reader *r, const char *at)
{
	return 1 + std::count(r->text, at, '\n');
}

static cJSON *
reader_fail(db_reader *r, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(r->why, sizeof(r->why), fmt, ap);
	va_end(ap);
	r->expect = db_reader::DONE;
	return nullptr;
}

static void
skip_space(db_reader *r)
{
	while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' ||
	    *r->p == '\n' || *r->p == '\r'))
		r->p++;
}

// Whether the text from where cJSON failed up to the end is only what a
// killed writer leaves: nothing, or one string, literal or number cut short.
// cJSON puts a failure in a string just after its opening quote, at the
// start of any other token, and at the last byte where the text ran out;
// the reader's texts end in a blank so that the last two stay apart.
static bool
cut_short(const char *text, const char *at, const char *end)
{
	const char *q = at;
	bool in_string = q > text && q[-1] == '"';

	if (!in_string && q < end && *q == '"') {
		in_string = true;
		q++;
	}
	if (in_string) {
		for (; q < end; q++) {
			if (*q == '\\')
				q++;
			else if (*q == '"')
				return false;
		}
		return true;
	}
	while (q < end && (isalnum((unsigned char)*q) || *q == '-' ||
	    *q == '+' || *q == '.'))
		q++;
	while (q < end && (*q == ' ' || *q == '\t' || *q == '\n' ||
	    *q == '\r'))
		q++;
	return q == end;
}

// An entry holds strings "directory" and "file", an "arguments" array of
// strings and at most an "output" string: nothing the file could not keep.
static bool
check_entry(const cJSON *item, char *why, size_t len)
{
	static const char *const names[] = { "directory", "file", "arguments",
	    "output" };
	const cJSON *seen[4] = {};
	const cJSON *key, *other = nullptr, *a;

	if (!cJSON_IsObject(item)) {
		snprintf(why, len, "is not an object");
		return false;
	}
	cJSON_ArrayForEach(key, item) {
		size_t i = 0;

		while (i < 4 && strcmp(key->string, names[i]) != 0)
			i++;
		if (i == 4) {
			other = other != nullptr ? other : key;
			continue;
		}
		if (seen[i] != nullptr) {
			snprintf(why, len, "has \"%s\" twice", names[i]);
			return false;
		}
		seen[i] = key;
	}
	for (size_t i = 0; i < 2; i++) {
		if (!cJSON_IsString(seen[i])) {
			snprintf(why, len, "has no string \"%s\"", names[i]);
			return false;
		}
	}
	bool strings = cJSON_IsArray(seen[2]);
	for (a = strings ? seen[2]->child : nullptr; a != nullptr; a = a->next)
		strings = strings && cJSON_IsString(a);
	if (!strings) {
		snprintf(why, len, "has no \"arguments\" array of strings");
		return false;
	}
	if (seen[3] != nullptr && !cJSON_IsString(seen[3])) {
		snprintf(why, len, "has an \"output\" that is not a string");
		return false;
	}
	// What the tool does not write, it does not keep.
	if (other != nullptr) {
		snprintf(why, len, "has a key \"%.40s\" of its own",
		    other->string);
		return false;
	}
	return true;
}

// Whether a string of the entry text from p to end holds a NUL, a raw one
// or "\u0000": cJSON ends the string there, and the entry would not be kept
// as it is.  *member is then the key of the entry it lies in.
static bool
holds_nul(const char *p, const char *end, std::string *member)
{
	std::string key;
	bool want_key = false;
	int depth = 0;

	for (; p < end; p++) {
		if (*p == '{' || *p == '[') {
			want_key = ++depth == 1;
			continue;
		}
		if (*p == '}' || *p == ']') {
			depth--;
			continue;
		}
		if (*p == ',' && depth == 1)
			want_key = true;
		if (*p != '"')
			continue;
		bool is_key = want_key;
		bool nul = false;
		const char *s = ++p;

		want_key = false;
		for (; p < end && *p != '"'; p++) {
			if (*p == '\0')
				nul = true;
			else if (*p == '\\' && ++p < end && *p == 'u' &&
			    end - p > 4 && memcmp(p + 1, "0000", 4) == 0)
				nul = true;
		}
		if (is_key)
			key.assign(s, (size_t)(p - s));
		if (nul) {
			*member = key;
			return true;
		}
	}
	return false;
}

cJSON *
reader_next(db_reader *r, const char **start)
{
	for (;;) {
		skip_space(r);
		// Between entries, what runs appending at once leave.
		if (r->lenient && (r->expect == db_reader::SEPARATOR ||
		    r->expect == db_reader::ENTRY)) {
			while (r->p < r->end && (*r->p == ',' || *r->p == ']' ||
			    isspace((unsigned char)*r->p)))
				r->p++;
			if (r->p == r->end) {
				r->expect = db_reader::DONE;
				return nullptr;
			}
			r->expect = db_reader::ENTRY;
		}
		bool at_end = r->p == r->end;

		switch (r->expect) {
		case db_reader::OPEN:
			// No text at all: no entry yet.
			if (at_end) {
				r->expect = db_reader::DONE;
				return nullptr;
			}
			if (*r->p != '[')
				return reader_fail(r, "it is not a JSON array");
			r->p++;
			r->expect = db_reader::FIRST;
			continue;
		case db_reader::SEPARATOR:
			if (!at_end && *r->p == ',') {
				r->p++;
				r->expect = db_reader::ENTRY;
				continue;
			}
			if (!at_end && *r->p != ']')
				return reader_fail(r, "a ',' or ']' is missing "
				    "on line %zu", line_of(r, r->p));
			break;
		case db_reader::FIRST:
		case db_reader::ENTRY:
			break;
		case db_reader::DONE:
			return nullptr;
		}
		if (at_end) {
			r->truncated = true;
			r->expect = db_reader::DONE;
			return nullptr;
		}
		if (*r->p == ']' && r->expect != db_reader::ENTRY) {
			r->p++;
			skip_space(r);
			if (r->p != r->end)
				return reader_fail(r, "there is more after its "
				    "closing ] on line %zu", line_of(r, r->p));
			r->expect = db_reader::DONE;
			return nullptr;
		}

		const char *stop = nullptr;
		cJSON *item = cJSON_ParseWithLengthOpts(r->p,
		    (size_t)(r->end - r->p), &stop, 0);
		if (stop == nullptr)
			stop = r->p;
		if (item == nullptr) {
			if (cut_short(r->p, stop, r->end)) {
				r->truncated = true;
				r->expect = db_reader::DONE;
				return nullptr;
			}
			return reader_fail(r, "invalid JSON on line %zu",
			    line_of(r, stop));
		}
		char why[100] = "";
		std::string member;
		if (check_entry(item, why, sizeof(why)) &&
		    holds_nul(r->p, stop, &member))
			snprintf(why, sizeof(why), "has a NUL in \"%.40s\"",
			    member.c_str());
		if (why[0] != '\0') {
			cJSON_Delete(item);
			return reader_fail(r, "entry %u on line %zu %s",
			    r->count + 1, line_of(r, r->p), why);
		}
		*start = r->p;
		r->p = stop;
		r->count++;
		r->expect = db_reader::SEPARATOR;
		return item;
	}
}

const char *
string_of(const cJSON *entry, const char *key)
{
	return cJSON_GetStringValue(
	    cJSON_GetObjectItemCaseSensitive(entry, key));
}

