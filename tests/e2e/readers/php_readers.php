<?php
// Readers of mail and ZIP files that PHP programs use, run over a list of
// objects by one process:
//   php php_readers.php READER LIST
// READER is mailparse (every leaf part as mailparse_msg_extract_part_file
// decodes it, and the files mailparse_uudecode_all finds in it) or
// ziparchive (ZipArchive, every entry, with a password for those marked
// encrypted); LIST has one "input<TAB>output folder" line per object. Every
// file the reader gets out of an input is written into its output folder,
// and the object's number is printed once it is done, so that the caller
// can go on behind an object this reader hangs or dies on.
error_reporting(0);

function write_all($output, $datas)
{
    $count = 0;
    foreach ($datas as $data) {
        if (is_string($data) && $data !== '') {
            file_put_contents("$output/" . $count++, $data);
        }
    }
}

// The uuencoded files mailparse finds in a text, as a program that hands
// it a part's text does.
function uudecoded($text)
{
    $found = [];
    $in = fopen('php://temp', 'w+');
    fwrite($in, $text);
    rewind($in);
    $files = mailparse_uudecode_all($in);
    fclose($in);
    if (!is_array($files)) {
        return $found;
    }
    foreach ($files as $file) {
        if (isset($file['filename'])) {
            $found[] = file_get_contents($file['filename']);
            unlink($file['filename']);
        }
    }
    return $found;
}

function mailparse_reader($input, $output)
{
    $mime = mailparse_msg_parse_file($input);
    if ($mime === false) {
        return;
    }
    $found = [];
    foreach (mailparse_msg_get_structure($mime) as $section) {
        $part = mailparse_msg_get_part($mime, $section);
        $data = mailparse_msg_get_part_data($part);
        if (strncasecmp($data['content-type'] ?? '', 'multipart/', 10) === 0) {
            continue;
        }
        $body = mailparse_msg_extract_part_file($part, $input, null);
        $found[] = $body;
        if (is_string($body)) {
            $found = array_merge($found, uudecoded($body));
        }
    }
    mailparse_msg_free($mime);
    write_all($output, $found);
}

function ziparchive_reader($input, $output)
{
    $zip = new ZipArchive();
    if ($zip->open($input, ZipArchive::RDONLY) !== true) {
        return;
    }
    $zip->setPassword('X');
    $found = [];
    for ($i = 0; $i < $zip->numFiles; $i++) {
        $found[] = $zip->getFromIndex($i);
    }
    $zip->close();
    write_all($output, $found);
}

$readers = ['mailparse' => 'mailparse_reader', 'ziparchive' => 'ziparchive_reader'];
[$reader_name, $list] = array_slice($argv, 1);
if (!isset($readers[$reader_name])) {
    fwrite(STDERR, "php_readers.php: no reader \"$reader_name\"\n");
    exit(2);
}
$number = 0;
foreach (file($list, FILE_IGNORE_NEW_LINES) as $line) {
    [$input, $output] = explode("\t", $line);
    try {
        $readers[$reader_name]($input, $output);
    } catch (Throwable $e) {
    }
    echo $number++, "\n";
}
