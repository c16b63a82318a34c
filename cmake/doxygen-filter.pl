#!/usr/bin/perl
# The headers' own comments as Doxygen reads them: a comment line before a
# declaration documents it, a comment after a declaration on its line
# documents that one, and the comment opening a file documents the file.
# Characters Doxygen would take as commands or markup are escaped.
use strict;
use warnings;

sub text {
    my ($t) = @_;
    $t =~ s/([\\@<>#%&\$])/\\$1/g;
    return $t;
}

my $first = 1;
while (my $line = <>) {
    if ($line =~ m#^(\s*)//(?!/)\s?(.*)$#) {
        my ($indent, $t) = ($1, text($2));
        print "/// \\file\n" if $first;
        print "$indent/// $t\n";
    } elsif ($line !~ /"/ && $line =~ m#^(.*?[;,{])\s+//(?!/)\s?(.*)$#) {
        print "$1 ///< ", text($2), "\n";
    } else {
        print $line;
    }
    $first = 0;
}
