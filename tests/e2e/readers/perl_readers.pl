#!/usr/bin/perl
# Readers of mail and ZIP files that Perl programs use, run over a list of
# objects by one process:
#   perl perl_readers.pl READER LIST
# READER is mime-parser (MIME::Parser as it comes), mime-parser-uu (with
# extract_uuencode, which decodes uuencode and BinHex found in text parts)
# or archive-zip (Archive::Zip); LIST has one "input<TAB>output folder"
# line per object. Every file the reader gets out of an input is written
# into its output folder, and the object's number is printed once it is
# done, so that the caller can go on behind an object this reader hangs or
# dies on.
use strict;
use warnings;
use Archive::Zip qw(:ERROR_CODES);
use MIME::Parser;

my ($reader_name, $list) = @ARGV;
$| = 1;
Archive::Zip::setErrorHandler(sub { });

sub mime_parser {
    my ($uu) = @_;
    return sub {
        my ($input, $output) = @_;
        my $parser = MIME::Parser->new;
        $parser->output_under($output);
        $parser->extract_uuencode($uu);
        $parser->ignore_errors(1);
        $parser->parse_open($input);
    };
}

sub archive_zip {
    my ($input, $output) = @_;
    my $zip = Archive::Zip->new;
    return unless $zip->read($input) == AZ_OK;
    my $count = 0;
    for my $member ($zip->members) {
        next if $member->isDirectory;
        my ($data, $status) = $member->contents;
        next unless defined $data;
        open(my $out, '>:raw', "$output/" . $count++) or next;
        print $out $data;
        close $out;
    }
}

my %readers = (
    'mime-parser' => mime_parser(0),
    'mime-parser-uu' => mime_parser(1),
    'archive-zip' => \&archive_zip,
);
my $read = $readers{$reader_name} or die "perl_readers.pl: no reader \"$reader_name\"\n";
open(my $items, '<', $list) or die "perl_readers.pl: $list: $!\n";
my $number = 0;
while (my $line = <$items>) {
    chomp $line;
    my ($input, $output) = split /\t/, $line;
    eval { $read->($input, $output); 1 };
    print $number++, "\n";
}
