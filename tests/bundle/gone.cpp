// The library that a bundle test deletes from under the stand-in terminal.
int lvGoneAnswer() { return 42; }
