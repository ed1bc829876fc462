// Readers of mail and ZIP files that Java programs use, run over a list of
// objects by one virtual machine:
//   java -cp CLASSES:jakarta-mail.jar:jakarta-activation.jar JavaReaders READER LIST
// READER is zip-input-stream (java.util.zip.ZipInputStream), zip-file
// (java.util.zip.ZipFile) or jakarta-mail; LIST has one "input<TAB>output
// folder" line per object. Every file the reader gets out of an input is
// written into its output folder, and the object's number is printed once
// it is done, so that the caller can go on behind an object this reader
// hangs or dies on. A reader that refuses an object keeps what it wrote
// before it refused.
import jakarta.mail.BodyPart;
import jakarta.mail.Multipart;
import jakarta.mail.Part;
import jakarta.mail.Session;
import jakarta.mail.internet.MimeMessage;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.Properties;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;

public final class JavaReaders {
    private static final int MESSAGE_DEPTH = 3;
    private static final long OBJECT_LIMIT = 64L << 20;

    private interface Reader {
        void read(Path input, Output out) throws Exception;
    }

    private static final class Output {
        private final Path folder;
        private int count;

        Output(Path folder) {
            this.folder = folder;
        }

        void write(InputStream in) throws IOException {
            Path file = folder.resolve(Integer.toString(count++));
            try (InputStream bounded = in; var out = Files.newOutputStream(file)) {
                byte[] buffer = new byte[65536];
                long total = 0;
                for (int n; total < OBJECT_LIMIT && (n = bounded.read(buffer)) > 0; total += n) {
                    out.write(buffer, 0, n);
                }
            }
        }
    }

    private static void zipInputStream(Path input, Output out) throws Exception {
        try (ZipInputStream zip = new ZipInputStream(Files.newInputStream(input))) {
            for (ZipEntry entry; (entry = zip.getNextEntry()) != null;) {
                if (!entry.isDirectory()) {
                    out.write(new NotClosing(zip));
                }
            }
        }
    }

    private static void zipFile(Path input, Output out) throws Exception {
        try (ZipFile zip = new ZipFile(input.toFile())) {
            for (ZipEntry entry : Collections.list(zip.entries())) {
                if (entry.isDirectory()) {
                    continue;
                }
                try {
                    out.write(zip.getInputStream(entry));
                } catch (Exception e) {
                    // The next entry may still be read.
                }
            }
        }
    }

    private static void mailPart(Part part, Output out, int depth) throws Exception {
        if (part.isMimeType("multipart/*")) {
            Multipart multipart = (Multipart) part.getContent();
            for (int i = 0; i < multipart.getCount(); i++) {
                BodyPart inner = multipart.getBodyPart(i);
                try {
                    mailPart(inner, out, depth);
                } catch (Exception e) {
                    // The next part may still be read.
                }
            }
            return;
        }
        out.write(part.getInputStream());
        if (part.isMimeType("message/rfc822") && depth < MESSAGE_DEPTH && part.getContent() instanceof Part inner) {
            mailPart(inner, out, depth + 1);
        }
    }

    private static void jakartaMail(Path input, Output out) throws Exception {
        try (InputStream in = Files.newInputStream(input)) {
            MimeMessage message = new MimeMessage(Session.getInstance(new Properties()), in);
            mailPart(message, out, 0);
        }
    }

    /** The entry's stream of a ZipInputStream, left open for the next entry. */
    private static final class NotClosing extends java.io.FilterInputStream {
        NotClosing(InputStream in) {
            super(in);
        }

        @Override
        public void close() {
        }
    }

    public static void main(String[] args) throws Exception {
        Reader reader = switch (args[0]) {
            case "zip-input-stream" -> JavaReaders::zipInputStream;
            case "zip-file" -> JavaReaders::zipFile;
            case "jakarta-mail" -> JavaReaders::jakartaMail;
            default -> throw new IllegalArgumentException("no reader " + args[0]);
        };
        List<String> lines = Files.readAllLines(Path.of(args[1]));
        for (int number = 0; number < lines.size(); number++) {
            String[] item = lines.get(number).split("\t");
            try {
                reader.read(Path.of(item[0]), new Output(Path.of(item[1])));
            } catch (Exception | StackOverflowError e) {
                // Nothing more out of this object.
            }
            System.out.println(number);
            System.out.flush();
        }
    }
}
