/* Defines WHO as the string literal "included", for the preprocessing test scripts. */
#define WHO "included"
