// The "command" form of an entry: the argument vector as one string that a
// POSIX shell reads back into the same words.  Words are quoted only where a
// shell would otherwise split, expand or reinterpret them.
#include <string>
#include <string_view>

#include "compdb/compdb.h"

// Bytes a shell takes literally anywhere in a word.  Bytes from 0x80 up
// (UTF-8 names) are among them: no shell splits or expands them.
static bool
plain_byte(unsigned char c)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	    (c >= '0' && c <= '9') || c >= 0x80)
		return true;
	switch (c) {
	case '_': case '@': case '%': case '+': case ',': case '-': case '.':
	case '/': case ':': case '=': case '#': case '~':
		return true;
	default:
		return false;
	}
}

// Whether word must be quoted to be read back as itself.  "#" starts a
// comment only at the start of a word; "~" starts a tilde expansion there,
// and for bash also after the "=" or a ":" of a word that looks like an
// assignment; "=" makes the first word of a command an assignment.
static bool
needs_quotes(std::string_view word, bool first)
{
	if (word.empty() || word[0] == '#' || word[0] == '~')
		return true;
	for (size_t i = 0; i < word.size(); i++) {
		unsigned char c = word[i];

		if (!plain_byte(c) || (first && c == '=') ||
		    (c == '~' && (word[i - 1] == '=' || word[i - 1] == ':')))
			return true;
	}
	return false;
}

void
append_shell_word(std::string *out, std::string_view word, bool first)
{
	if (!needs_quotes(word, first)) {
		out->append(word);
		return;
	}
	// Inside single quotes every byte is literal but the quote itself,
	// which is closed, escaped and reopened.
	out->push_back('\'');
	for (char c : word) {
		if (c == '\'')
			out->append("'\\''");
		else
			out->push_back(c);
	}
	out->push_back('\'');
}

std::string
shell_command(const string_list *arguments)
{
	const cJSON *item;
	std::string out;
	bool first = true;

	cJSON_ArrayForEach(item, arguments) {
		const char *word = cJSON_GetStringValue(item);

		if (word == nullptr)
			continue;
		if (!first)
			out.push_back(' ');
		append_shell_word(&out, word, first);
		first = false;
	}
	return out;
}
