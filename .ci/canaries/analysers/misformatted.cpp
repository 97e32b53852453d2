// canary: laid out against .clang-format (one line, no indentation)
int main() { int x=1; if(x) {return 0;} return 1; }
