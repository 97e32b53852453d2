/*
 * A reference for greet's start-up: the prompt, one read and the greeting,
 * made with write(2) and read(2) directly, without stdio's buffering. It is
 * linked statically, as the static greet is. It handles a word that fits in
 * one read, which is all the start-up benchmark feeds it.
 */
#include <unistd.h>

static int blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int main(void)
{
    static const char prompt[] = "Please tell me your name ";
    char line[4096] = "Hello, ";
    char in[4000];
    ssize_t n, i = 0, len = 7;

    if (write(1, prompt, sizeof prompt - 1) < 0)
        return 1;
    n = read(0, in, sizeof in);
    while (i < n && blank(in[i]))
        i++;
    while (i < n && !blank(in[i]))
        line[len++] = in[i++];
    line[len++] = '\n';
    return write(1, line, (size_t)len) == len ? 0 : 1;
}
