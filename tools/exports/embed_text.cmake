# Writes a text file into a C++ source as the character array NAME, so that
# a program carries it without reading files at run time.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT} "namespace exports {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"EMBED(${text})EMBED\";\n}\n")
